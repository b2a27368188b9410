// SPDX-License-Identifier: MIT
#include "mqtt/MqttSettings.h"

#include <unistd.h>

#include "src/ShownText.h"

namespace sensornet::mqtt {

namespace {

// Any host holding a colon is taken as an IPv6 address and bracketed, so that the port's colon
// stays apart: "::1" with 1884 gives "[::1]:1884", while "broker.local" with 1883 gives
// "broker.local:1883".
std::string nameOf(const std::string& host, int port) {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

}  // namespace

// Names the single host and port fields. After parseBrokerList, these hold the list's first
// address.
std::string MqttSettings::brokerName() const { return nameOf(host, effectivePort()); }

// With an empty list, the settings were made from host alone, so any i yields {host, port}.
// Otherwise i must be below brokers.size().
BrokerAddress MqttSettings::broker(std::size_t i) const {
  return brokers.empty() ? BrokerAddress{host, port} : brokers[i];
}

int MqttSettings::effectivePort(std::size_t i) const {
  const int own = broker(i).port;
  return own != 0 ? own : tls ? 8883 : 1883;
}

std::string MqttSettings::brokerName(std::size_t i) const {
  return nameOf(broker(i).host, effectivePort(i));
}

std::string MqttSettings::brokerNames() const {
  std::string names;
  // No separator goes before the first name, e.g. "a:1883, [::1]:1884".
  for (std::size_t i = 0; i < brokerCount(); ++i) names += (i == 0 ? "" : ", ") + brokerName(i);
  return names;
}

std::string MqttSettings::defaultClientId() const {
  // The suffix is appended in both cases: no clientId under --shard gives e.g.
  // "sensornet-feed-4242.2-of-4".
  return (clientId.empty() ? program + "-" + std::to_string(getpid()) : clientId) + clientIdSuffix;
}

std::string MqttSettings::trustName() const {
  if (caFile.empty() && caPath.empty()) return "the system's CA store";
  if (caPath.empty()) return "--cafile " + caFile;
  if (caFile.empty()) return "--capath " + caPath;
  return "--cafile " + caFile + " and --capath " + caPath;
}

bool holdsLogin(std::string_view text) { return text.find('@') != std::string_view::npos; }

std::optional<std::string> parseBrokerAddress(std::string_view text, MqttSettings& settings) {
  // First: every other reason is given beside the text, and this text is a secret.
  if (holdsLogin(text)) return kLoginInAddress;
  // Only a scheme sets this. It is ORed into settings.tls at the end, so a bare address never
  // turns off TLS that --cafile already asked for.
  bool tls = false;
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = text.substr(0, scheme);
    if (name != "mqtt" && name != "mqtts") return "has an unknown scheme (mqtt:// or mqtts://)";
    tls = name == "mqtts";
    // Drops the scheme's name and its "://".
    text.remove_prefix(scheme + 3);
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
      if (slash + 1 != text.size()) return "has a path after the address, which MQTT does not use";
      text.remove_suffix(1);
    }
  }
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "has '[' without ']'";
    // "[::1]:1884" gives host "::1" and port "1884". "[::1]" alone gives no port, and "[]" an
    // empty host, which is refused below.
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "has text after ']' that is not ':PORT'";
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // One colon separates the port; several without brackets are an IPv6 address alone.
    if (text.find(':') == colon) {
      // "h:1883" splits into "h" and "1883". "h:" leaves an empty port, refused below, and ":1883"
      // an empty host.
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return "has no host";
  int value = 0;
  if (port) {
    // At most five digits keeps value within 99999, so the sum cannot overflow before the range
    // check, which refuses "0" and "65536".
    if (port->empty() || port->size() > 5) return "has no port from 1 to 65535 after ':'";
    for (const char c : *port) {
      if (c < '0' || c > '9') return "has no port from 1 to 65535 after ':'";
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return "has no port from 1 to 65535 after ':'";
  }
  // Nothing is written until every check passed, so a refused text leaves settings as they were.
  settings.host.assign(host);
  // With no port given this stores 0, which effectivePort later resolves.
  settings.port = value;
  settings.tls = settings.tls || tls;
  return std::nullopt;
}

std::optional<std::string> parseBrokerList(std::string_view text, MqttSettings& settings) {
  // First: every other reason is given beside the text, and this text is a secret.
  if (holdsLogin(text)) return std::string("the address ") + kLoginInAddress;
  // A single address is parsed into a copy, so a failure changes nothing. brokers then holds that
  // one entry, so brokerCount() is 1 either way.
  if (text.find(',') == std::string_view::npos) {
    MqttSettings one = settings;
    if (auto error = parseBrokerAddress(text, one)) return shownValue(text) + " " + *error;
    one.brokers = {BrokerAddress{one.host, one.port}};
    settings = std::move(one);
    return std::nullopt;
  }
  // Each item is parsed into a fresh MqttSettings whose tls starts false, so one.tls reflects only
  // that item's own scheme.
  MqttSettings list = settings;
  list.brokers.clear();
  std::optional<bool> tls;
  std::size_t start = 0;
  for (std::size_t number = 1;; ++number) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::string place = "address " + std::to_string(number) + " of the list";
    // Catches "a,,b" (address 2) and a trailing comma, as in "a," (also address 2).
    if (item.empty()) return "the " + place + " is empty";
    MqttSettings one;
    if (auto error = parseBrokerAddress(item, one))
      return "the " + place + ", " + shownValue(item) + ", " + *error;
    // An address without a scheme takes the list's; two schemes that differ are refused.
    if (item.find("://") != std::string_view::npos) {
      if (tls && *tls != one.tls)
        return "the " + place + ", " + shownValue(item) +
               ", mixes mqtts:// (TLS) and mqtt:// (without); one run speaks one of them";
      tls = one.tls;
    }
    list.brokers.push_back(BrokerAddress{one.host, one.port});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // host and port mirror the first address, so brokerName() without an index names it.
  list.host = list.brokers.front().host;
  list.port = list.brokers.front().port;
  // The list's scheme can only turn TLS on; an earlier --cafile keeps it on.
  list.tls = list.tls || tls.value_or(false);
  settings = std::move(list);
  return std::nullopt;
}

}  // namespace sensornet::mqtt
