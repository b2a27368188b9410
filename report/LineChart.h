// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_LINECHART_H_
#define SENSORNET_REPORT_LINECHART_H_

#include <string>
#include <vector>

namespace sensornet::report {

// One line of a chart: a value for each x of its chart; NaN where it has none (the line breaks).
struct LineSeries {
  std::string name;  // in the legend
  std::vector<double> values;
};

// A chart of lines over one x axis, e.g. seconds of a run: axes with tick labels, the axes' names
// with their units, a legend of the series' names and colours (each also its own dash, so that
// they stay apart in grey). The y axis starts at 0 unless a value is below it.
struct LineChart {
  std::string title;
  std::string xLabel;     // "seconds since the start (s)"
  std::string yLabel;     // "records per second (1/s)"
  std::vector<double> x;  // ascending
  std::vector<LineSeries> series;
  bool wholeX = false;  // x counts whole units (seconds of a run): no tick between two
};

// The chart as one <svg> element, every text escaped; "no data" in place of lines when x is
// empty. REQUIRES: every series has x.size() values; x ascends.
std::string lineChartSvg(const LineChart& chart);

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_LINECHART_H_
