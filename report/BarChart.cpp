// SPDX-License-Identifier: MIT
#include "report/BarChart.h"

#include <algorithm>
#include <cstddef>

#include "report/Axis.h"
#include "report/HtmlText.h"

namespace sensornet::report {

std::string barChartSvg(const BarChart& chart) {
  const PlotArea area;
  double high = 0;
  for (const double v : chart.values) high = std::max(high, v);
  // The axis starts at 0. With no values high stays 0, and niceTicks widens this to 0 to 1.
  const Ticks y = niceTicks(0, high, 5);
  std::string svg;
  appendChartFrame(svg, area, chart.title, chart.xLabel, chart.yLabel, y);
  if (chart.values.empty()) {
    appendNoDataAndClose(svg, area);
    return svg;
  }
  // Bars share the width equally: 20 bars in 1000 px get 50 px each.
  const double slot = area.width / static_cast<double>(chart.values.size());
  // A label takes about 7.5 px a character: every k-th one when they would overlap.
  std::size_t widest = 1;
  for (const std::string& l : chart.labels) widest = std::max(widest, l.size());
  // At 7.5 px a character, a 10-character label needs 75 px. In a 50 px slot that gives 75 / 50 =
  // 1.5, truncated to 1, plus 1: every second label is shown.
  const auto every = std::max<std::size_t>(
      1, static_cast<std::size_t>(static_cast<double>(widest) * 7.5 / slot) + 1);
  for (std::size_t i = 0; i < chart.values.size(); ++i) {
    const double v = chart.values[i];
    const double top = yPixel(area, y, v);
    const double x = area.left + slot * static_cast<double>(i);
    const std::string middle = coordinate(x + slot / 2);
    // The bar fills the middle 76% of its slot, leaving 12% on each side.
    appendTag(svg, "rect",
              {{"x", coordinate(x + slot * 0.12)},
               {"y", coordinate(top)},
               {"width", coordinate(slot * 0.76)},
               {"height", coordinate(area.bottom() - top)},
               {"fill", "#0072b2"}},
              true);
    svg += '\n';
    if (v > 0 && slot >= 22)
      appendText(svg, {{"text-anchor", "middle"}, {"x", middle}, {"y", coordinate(top - 4)}},
                 tickLabel(v, 1));
    if (i % every == 0)
      appendText(svg,
                 {{"text-anchor", "middle"}, {"x", middle}, {"y", coordinate(area.bottom() + 19)}},
                 chart.labels[i]);
  }
  svg += "</svg>";
  return svg;
}

}  // namespace sensornet::report
