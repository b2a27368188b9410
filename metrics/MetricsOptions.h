// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_METRICSOPTIONS_H_
#define SENSORNET_METRICS_METRICSOPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/MetricsAddress.h"

namespace CLI {
class App;
}

namespace sensornet::metrics {

// --metrics [ADDR:]PORT and --metrics-linger S, as both programs take them.
struct MetricsOptions {
  std::optional<MetricsAddress> where;  // none: no metrics served
  std::uint32_t lingerSeconds = kDefaultLingerSeconds;
  bool enabled() const { return where.has_value(); }
};

// The longest --metrics-linger: an hour, in seconds.
inline constexpr std::uint32_t kMaxLingerSeconds = 3600;

struct MetricsOptionTexts {
  std::string where;
  std::string linger;
};

// Adds --metrics and --metrics-linger to `app` under `group`, reading into `texts` (which must
// outlive the parse).
void addMetricsOptions(CLI::App& app, MetricsOptionTexts& texts, const std::string& group);

// Checks the parsed texts into `options`. Returns none, or the usage error (one line, no
// newline): an address parseMetricsAddress refuses, a linger that is not a whole number of seconds
// from 0 to kMaxLingerSeconds, --metrics-linger without --metrics.
std::optional<std::string> readMetricsOptions(const CLI::App& app, const MetricsOptionTexts& texts,
                                              MetricsOptions& options);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_METRICSOPTIONS_H_
