// SPDX-License-Identifier: MIT
#include "metrics/Family.h"

namespace sensornet::metrics {

// Builds prometheus MetricFamily values for the metrics code. counter and gauge make a family with
// one unlabelled sample. labelledCounter and labelledGauge make one sample for each (label value,
// number) pair under a single label name, in the given order. Integer counts are converted to
// double, the client library's value type, which is exact up to 2^53.
prometheus::MetricFamily counter(std::string name, std::string help, std::uint64_t value) {
  prometheus::MetricFamily f{std::move(name), std::move(help), prometheus::MetricType::Counter, {}};
  f.metric.emplace_back().counter.value = static_cast<double>(value);
  return f;
}

prometheus::MetricFamily gauge(std::string name, std::string help, double value) {
  prometheus::MetricFamily f{std::move(name), std::move(help), prometheus::MetricType::Gauge, {}};
  f.metric.emplace_back().gauge.value = value;
  return f;
}

prometheus::MetricFamily labelledCounter(
    std::string name, std::string help, const std::string& label,
    const std::vector<std::pair<std::string, std::uint64_t>>& values) {
  prometheus::MetricFamily f{std::move(name), std::move(help), prometheus::MetricType::Counter, {}};
  // An empty `values` gives a family with no samples at all.
  for (const auto& [value, count] : values) {
    prometheus::ClientMetric& m = f.metric.emplace_back();
    // Each sample carries exactly one label pair: the shared name `label` and this entry's value.
    m.label.push_back({label, value});
    m.counter.value = static_cast<double>(count);
  }
  return f;
}

prometheus::MetricFamily labelledGauge(std::string name, std::string help, const std::string& label,
                                       const std::vector<std::pair<std::string, double>>& values) {
  prometheus::MetricFamily f{std::move(name), std::move(help), prometheus::MetricType::Gauge, {}};
  for (const auto& [value, level] : values) {
    prometheus::ClientMetric& m = f.metric.emplace_back();
    m.label.push_back({label, value});
    m.gauge.value = level;
  }
  return f;
}

}  // namespace sensornet::metrics
