// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_BARCHART_H_
#define SENSORNET_REPORT_BARCHART_H_

#include <string>
#include <vector>

namespace sensornet::report {

// A chart of bars, one for each class (a range of latency, a range of records lost per node):
// each labelled below, its value written above it, a y axis from 0 with tick labels and names of
// both axes with their units. Its size does not grow with what was counted: a million nodes are
// as many bars as ten.
struct BarChart {
  std::string title;
  std::string xLabel;
  std::string yLabel;
  std::vector<std::string> labels;
  std::vector<double> values;  // >= 0
};

// The chart as one <svg> element, every text escaped; "no data" without bars.
// REQUIRES: labels.size() == values.size().
std::string barChartSvg(const BarChart& chart);

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_BARCHART_H_
