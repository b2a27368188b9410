// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTSETTINGS_H_
#define SENSORNET_FEED_MQTTSETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensornet::feed {

// The MQTT protocol versions the feed speaks.
enum class MqttVersion { k5, k311 };

// How the feed reaches an MQTT broker: the options --mqtt to --drain-timeout. Every member
// starts at its default. The password is not here: it never comes from the command line.
struct MqttSettings {
  std::string host;  // empty: no MQTT, the feed writes standard output
  int port = 0;      // 0: 1883, or 8883 with a CA file
  std::string topicPrefix = "sensornet";
  int qos = 1;
  std::string clientId;  // empty: "sensornet-feed-<pid>"
  std::string username;  // empty: no login
  std::string passwordFile;
  // TLS: --cafile, --capath or an mqtts:// address. The broker's certificate and host name are
  // always verified: against caFile and the certificates in caPath, or, with neither, against the
  // system's CA store.
  bool tls = false;
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  std::size_t queue = 100;
  std::uint32_t drainTimeoutSeconds = 10;
  // MQTT 5 unless the broker refuses it, then 3.1.1; or 3.1.1 from the start.
  MqttVersion version = MqttVersion::k5;
  // Under 3.1.1, the most QoS 1 and 2 messages unacknowledged at a time (MQTT 5 takes the
  // broker's Receive Maximum instead). 20 is the receive quota most brokers keep by default.
  std::uint32_t maxInflight = 20;

  bool enabled() const { return !host.empty(); }
  int effectivePort() const { return port != 0 ? port : tls ? 8883 : 1883; }
  // Where the broker's certificate is verified: "--cafile F", "--capath D", both, or "the
  // system's CA store"; for messages.
  std::string trustName() const;
  // "host:port", or "[host]:port" for an IPv6 address: how messages name the broker.
  std::string brokerName() const;
};

// The environment variable a password may come from when there is no --password-file.
inline constexpr const char* kPasswordVariable = "SENSORNET_MQTT_PASSWORD";

// Reads "HOST[:PORT]" (an IPv6 address in brackets: "[::1]:1884"), optionally written as a URL,
// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (TLS: sets `settings.tls`) with at most a "/"
// after it, into `settings`; returns none, or the reason the text is not one (another scheme, a
// path, empty host, a port that is not 1 to 65535 in plain digits) and leaves `settings` as it was.
std::optional<std::string> parseBrokerAddress(std::string_view text, MqttSettings& settings);

// The longest password MQTT carries: a 16-bit length.
inline constexpr std::size_t kMaxPasswordBytes = 65535;

// The password of `settings.username`: the first line of `settings.passwordFile` (without its line
// end) when set, else the value of SENSORNET_MQTT_PASSWORD, else none; none without a user name.
// The file is read with read(2) straight into `password`, and nothing else holds its bytes; the
// variable's value is wiped in the environment and the variable removed, so that it does not
// show in /proc/PID/environ. The caller wipes `password` after use.
// Returns false and sets `error` (naming the file and the reason, never the content) when the file
// cannot be read, is not a regular file (a FIFO is never waited on), or its first line is longer
// than kMaxPasswordBytes or holds a NUL byte.
// REQUIRES: no other thread reads the environment meanwhile.
bool loadPassword(const MqttSettings& settings, std::optional<std::string>& password,
                  std::string& error);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTSETTINGS_H_
