// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_FAMILY_H_
#define SENSORNET_METRICS_FAMILY_H_

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sensornet::metrics {

// A family of one sample without labels: a counter (name ends in _total) or a gauge.
prometheus::MetricFamily counter(std::string name, std::string help, std::uint64_t value);
prometheus::MetricFamily gauge(std::string name, std::string help, double value);

// A counter with one label over a small fixed set of values: one sample for each of `values`
// (label value, count), in their order.
prometheus::MetricFamily labelledCounter(
    std::string name, std::string help, const std::string& label,
    const std::vector<std::pair<std::string, std::uint64_t>>& values);

// A gauge with one label: one sample for each of `values` (label value, value), in their order.
prometheus::MetricFamily labelledGauge(std::string name, std::string help, const std::string& label,
                                       const std::vector<std::pair<std::string, double>>& values);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_FAMILY_H_
