// SPDX-License-Identifier: MIT
#include "metrics/MetricsAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace sensornet::metrics {

// Parses the --metrics value "[ADDR:]PORT". The text after the last colon is the port, and the
// text before it must pass inet_pton as IPv4. Without a colon the whole text is the port and the
// address stays at 127.0.0.1.
std::optional<MetricsAddress> parseMetricsAddress(std::string_view text, std::string& error) {
  MetricsAddress out;
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    out.address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, out.address.c_str(), &parsed) != 1) {
      error = "'" + out.address + "' is no IPv4 address in dotted decimal";
      return std::nullopt;
    }
  }
  // At most five digits, so that the value below cannot overflow before it is compared.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    error = "the port '" + std::string(port) + "' is not a number from 0 to 65535";
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  // Five digits can still exceed the range: "99999" gives 99999, which is refused here.
  if (value > 65535) {
    error = "the port '" + std::string(port) + "' is not a number from 0 to 65535";
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace sensornet::metrics
