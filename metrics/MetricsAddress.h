// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_METRICSADDRESS_H_
#define SENSORNET_METRICS_METRICSADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensornet::metrics {

// Where --metrics serves: an IPv4 address in dotted decimal and a port (0: any free one).
struct MetricsAddress {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

// Reads "[ADDR:]PORT": PORT is plain decimal digits from 0 to 65535, ADDR (default 127.0.0.1) an
// IPv4 address in dotted decimal. None, with `error` set to why, for anything else.
std::optional<MetricsAddress> parseMetricsAddress(std::string_view text, std::string& error);

// The seconds a run serves its final counts by default (--metrics-linger): one scrape interval of
// Prometheus's default configuration, so that a scraper at that interval sees them.
inline constexpr std::uint32_t kDefaultLingerSeconds = 15;

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_METRICSADDRESS_H_
