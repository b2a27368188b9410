// SPDX-License-Identifier: MIT
#include "report/LineChart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "report/Axis.h"
#include "report/HtmlText.h"

namespace sensornet::report {

namespace {

// Four colours apart for people with either common colour blindness, each with its own dash.
constexpr const char* kColours[] = {"#0072b2", "#d55e00", "#009e73", "#cc79a7"};
// Indexed with the same k % 4 as kColours, so series 0 and 4 share both colour and dash; "" is a
// solid line and is written as "none".
constexpr const char* kDashes[] = {"", "6 3", "2 2", "8 3 2 3"};

}  // namespace

std::string lineChartSvg(const LineChart& chart) {
  const PlotArea area;
  // Both bounds start at 0, so the y range always takes in 0: values 3 to 8 give a range of 0 to
  // 8; all-NaN or no series give 0 to 0.
  double low = 0, high = 0;
  for (const LineSeries& s : chart.series)
    for (const double v : s.values)
      if (!std::isnan(v)) {
        low = std::min(low, v);
        high = std::max(high, v);
      }
  const Ticks y = niceTicks(low, high, 5);
  std::string svg;
  appendChartFrame(svg, area, chart.title, chart.xLabel, chart.yLabel, y);
  // The frame and y ticks are drawn first, so even an empty chart shows its axes, names and title.
  if (chart.x.empty()) {
    appendNoDataAndClose(svg, area);
    return svg;
  }
  Ticks x = niceTicks(chart.x.front(), chart.x.back(), 10);
  // Fewer than 10 whole units: a tick on each.
  if (chart.wholeX && x.step < 1)
    x = niceTicks(chart.x.front(), chart.x.back(),
                  std::max(1, static_cast<int>(chart.x.back() - chart.x.front())));
  const double xLow = x.values.front();
  const double xHigh = x.values.back();
  // The first and last ticks map to the plot's left and right edges, so points lie inside as long
  // as the ticks enclose x.
  const auto xPixel = [&](double v) {
    return area.left + (v - xLow) / (xHigh - xLow) * area.width;
  };
  for (const double v : x.values) {
    const std::string px = coordinate(xPixel(v));
    appendTag(svg, "line",
              {{"x1", px},
               {"x2", px},
               {"y1", coordinate(area.bottom())},
               {"y2", coordinate(area.bottom() + 5)},
               {"stroke", "#888"}},
              true);
    appendText(svg, {{"text-anchor", "middle"}, {"x", px}, {"y", coordinate(area.bottom() + 19)}},
               tickLabel(v, x.step));
  }
  // Each legend entry moves the next one 60 px plus 7 px per byte of its name: "rate" moves it 88
  // px.
  double legendX = area.left;  // a row of its own under the title
  for (std::size_t k = 0; k < chart.series.size(); ++k) {
    const LineSeries& s = chart.series[k];
    const std::string colour = kColours[k % 4];
    const std::string dash = kDashes[k % 4];
    // The legend: a piece of the line and its name.
    appendTag(svg, "line",
              {{"x1", coordinate(legendX)},
               {"x2", coordinate(legendX + 26)},
               {"y1", "33"},
               {"y2", "33"},
               {"stroke", colour},
               {"stroke-width", "2.5"},
               {"stroke-dasharray", dash.empty() ? "none" : dash}},
              true);
    appendText(svg, {{"x", coordinate(legendX + 32)}, {"y", "37"}}, s.name);
    legendX += 60 + 7.0 * static_cast<double>(s.name.size());
    // The line, broken where a value is missing; a lone point a dot.
    std::string path;
    // Points drawn since the last NaN; 0 means the next point opens a new subpath with M.
    std::size_t run = 0;
    for (std::size_t i = 0; i < chart.x.size() && i < s.values.size(); ++i) {
      if (std::isnan(s.values[i])) {
        run = 0;
        continue;
      }
      const std::string px = coordinate(xPixel(chart.x[i]));
      const std::string py = coordinate(yPixel(area, y, s.values[i]));
      // A point with no drawn neighbour on either side gets a dot, since a subpath of a single M
      // shows nothing: values 1, NaN, 2 give two dots.
      const bool alone = (i + 1 >= s.values.size() || std::isnan(s.values[i + 1])) && run == 0;
      if (alone)
        appendTag(svg, "circle", {{"cx", px}, {"cy", py}, {"r", "2.5"}, {"fill", colour}}, true);
      path += run == 0 ? 'M' : 'L';
      path.append(px).append(" ").append(py);
      ++run;
    }
    // An all-NaN series gets a legend entry but no path.
    if (!path.empty())
      appendTag(svg, "path",
                {{"fill", "none"},
                 {"stroke", colour},
                 {"stroke-width", "1.8"},
                 {"stroke-linejoin", "round"},
                 {"stroke-dasharray", dash.empty() ? "none" : dash},
                 {"d", path}},
                true);
    svg += '\n';
  }
  svg += "</svg>";
  return svg;
}

}  // namespace sensornet::report
