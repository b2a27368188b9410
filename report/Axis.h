// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_AXIS_H_
#define SENSORNET_REPORT_AXIS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sensornet::report {

// The ticks of a chart's axis over [low, high]: steps of 1, 2 or 5 times a power of ten, the
// first at or below `low`, the last at or above `high`, at most about `most` + 1 of them. An
// empty range (low == high) widens to [low, low + 1] (or [low - 1, low + 1] below 0).
// REQUIRES: low <= high, both finite, most >= 1.
struct Ticks {
  double first = 0;
  double step = 1;
  std::vector<double> values;  // first, first + step, ... up to the last
};
Ticks niceTicks(double low, double high, int most);

// A tick's label with no more decimals than `step` needs: "0", "2.5", "0.05", "1200",
// "1.5M" (1,500,000), "20k" from 10,000 on when the step is whole thousands.
std::string tickLabel(double value, double step);

// Where a chart draws its data inside its <svg>, in pixels, and the svg's own size.
struct PlotArea {
  double left = 72, top = 50, width = 1000, height = 220;
  double svgWidth = 1100, svgHeight = 320;
  double bottom() const { return top + height; }
};

// A coordinate of an SVG attribute: one decimal.
std::string coordinate(double pixels);

// Appends the start tag <name a="v" ...>, or the empty element <name .../> when `empty`, each
// value escaped.
struct Attribute {
  std::string_view name;
  std::string value;
};
void appendTag(std::string& svg, std::string_view name, std::initializer_list<Attribute> attributes,
               bool empty);
// Appends <text ...>text</text> and a newline.
void appendText(std::string& svg, std::initializer_list<Attribute> attributes,
                std::string_view text);

// Opens an <svg> of `area`'s size with its accessible name and its title; writes the names of
// both axes (the y one turned), the y axis's ticks with their labels and grid lines over
// [y.values.front(), y.values.back()], and the frame of the plot.
void appendChartFrame(std::string& svg, const PlotArea& area, const std::string& title,
                      const std::string& xLabel, const std::string& yLabel, const Ticks& y);

// Ends a chart that has nothing to plot: "no data" in the middle of `area`, and the </svg>.
void appendNoDataAndClose(std::string& svg, const PlotArea& area);

// The vertical pixel of `value` on the y axis of `y` in `area`.
double yPixel(const PlotArea& area, const Ticks& y, double value);

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_AXIS_H_
