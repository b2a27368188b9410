// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_MQTTSETTINGS_H_
#define SENSORNET_MQTT_MQTTSETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/TopicTemplate.h"

namespace sensornet::mqtt {

// The MQTT protocol versions the programs speak.
enum class MqttVersion { k5, k311 };

// One address of the broker list: a member of a cluster, or one listener of a broker.
struct BrokerAddress {
  std::string host;
  int port = 0;  // 0: 1883, or 8883 with TLS
};

// How a program reaches an MQTT broker: the options of addMqttOptions. Every member starts at its
// default. The password is not here: it never comes from the command line.
struct MqttSettings {
  // The program these settings are for: it names the lines on standard error and the default
  // client ID.
  std::string program = "sensornet-feed";
  std::string host;  // empty: no MQTT, the program reads or writes its standard streams
  int port = 0;      // 0: 1883, or 8883 with a CA file
  // Every address of the list (--mqtt A,B,C) in its order; host and port above are its first.
  // Empty when the settings were made with a host alone: that host is then the one address.
  std::vector<BrokerAddress> brokers;
  std::string topicPrefix = "sensornet";
  // --topic: where node j's records go under topicPrefix (default "{prefix}/{node}/data", the
  // fleet's P/Nj/data); notifications keep their topic.
  templates::TopicTemplate recordTopic;
  int qos = 1;
  std::string clientId;  // empty: "<program>-<pid>" (defaultClientId)
  // Appended to the client ID, given or not: ".K-of-N" under --shard, so that shards whose pids
  // agree (each pod's is 1) never take each other's place at the broker.
  std::string clientIdSuffix;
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
  // Only the publisher's: --queue, --drain-timeout, --max-inflight.
  std::size_t queue = 100;
  std::uint32_t drainTimeoutSeconds = 10;
  // MQTT 5 unless the broker refuses it, then 3.1.1; or 3.1.1 from the start.
  MqttVersion version = MqttVersion::k5;
  // Under 3.1.1, the most QoS 1 and 2 messages unacknowledged at a time (MQTT 5 takes the
  // broker's Receive Maximum instead). 20 is the receive quota most brokers keep by default.
  std::uint32_t maxInflight = 20;

  bool enabled() const { return !host.empty(); }
  // The client ID: clientId, or "<program>-<pid>" without one, then clientIdSuffix.
  std::string defaultClientId() const;
  int effectivePort() const { return port != 0 ? port : tls ? 8883 : 1883; }
  // Where the broker's certificate is verified: "--cafile F", "--capath D", both, or "the
  // system's CA store"; for messages.
  std::string trustName() const;
  // "host:port", or "[host]:port" for an IPv6 address: how messages name the broker.
  std::string brokerName() const;
  // How many addresses the list has: at least 1 once MQTT is on.
  std::size_t brokerCount() const { return brokers.empty() ? 1 : brokers.size(); }
  // REQUIRES: i < brokerCount()
  BrokerAddress broker(std::size_t i) const;
  // REQUIRES: i < brokerCount()
  int effectivePort(std::size_t i) const;
  // REQUIRES: i < brokerCount()
  std::string brokerName(std::size_t i) const;
  // Every address's brokerName(i), joined by ", ": how a message names the whole list.
  std::string brokerNames() const;
};

// Reads "HOST[:PORT]" (an IPv6 address in brackets: "[::1]:1884"), optionally written as a URL,
// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (TLS: sets `settings.tls`) with at most a "/"
// after it, into `settings`; returns none, or the reason the text is not one (another scheme, a
// path, empty host, a port that is not 1 to 65535 in plain digits, a login: see kLoginInAddress)
// and leaves `settings` as it was.
std::optional<std::string> parseBrokerAddress(std::string_view text, MqttSettings& settings);

// Reads a broker list, "ADDRESS[,ADDRESS...]", each ADDRESS as parseBrokerAddress takes it, into
// `settings` (host and port: the first; brokers: all). All addresses speak TLS or none do. Returns
// none, or the reason to write after "--mqtt: " (with the text, or the address at fault of a
// list) and leaves `settings` as it was.
std::optional<std::string> parseBrokerList(std::string_view text, MqttSettings& settings);

// Whether `text` holds a login, "USER[:PASSWORD]@HOST", with or without a scheme: an '@' anywhere
// in it, since no host name, port or scheme holds one. Such text is a secret to keep: a message
// about it must show none of it, not even the host, which could be the password itself when
// its user forgot a ':'.
bool holdsLogin(std::string_view text);

// The reason parseBrokerAddress gives for an address that holdsLogin; it shows nothing of it.
inline constexpr const char* kLoginInAddress =
    "holds a login (USER[:PASSWORD]@), which is neither shown nor used; give the user with "
    "--username and the password with --password-file";

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_MQTTSETTINGS_H_
