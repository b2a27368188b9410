// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_MQTTOPTIONS_H_
#define SENSORNET_MQTT_MQTTOPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "mqtt/MqttSettings.h"

namespace CLI {
class App;
}

namespace sensornet::mqtt {

// Which side of the broker a program is on: the feed publishes, the checker subscribes. The
// publisher has the queue, the drain and the window under MQTT 3.1.1 besides.
enum class MqttRole { kPublisher, kSubscriber };

// The option texts as given, before they are checked.
struct MqttOptionTexts {
  std::string broker;
  std::string port;
  std::string topicPrefix = "sensornet";
  std::string topic = std::string(templates::kDefaultTopic);
  std::string qos = "1";
  std::string clientId;
  std::string username;
  std::string passwordFile;
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  std::string queue = "100";
  std::string drainTimeout = "10";
  std::string version = "5";
  std::string maxInflight = "20";
};

// What one queued data set may take: its record (about 24 KB, the numbers at their longest) and
// its match object, rounded up.
inline constexpr std::size_t kQueueSlotBytes = 25 * 1024;
// The most memory --queue may take: 256 MiB, so 10485 data sets.
inline constexpr std::size_t kQueueBytes = std::size_t{256} * 1024 * 1024;

// Adds -h/--mqtt, -p/--port, --topic-prefix, --topic, -q/--qos, -i/--client-id, -u/--username,
// --password-file, --cafile,
// --capath, --cert, --key and --mqtt-version to `app`, and for a publisher --queue,
// --drain-timeout and --max-inflight, in a group of their own, reading into `texts` (which must
// outlive the parse).
void addMqttOptions(CLI::App& app, MqttOptionTexts& texts, MqttRole role);

// Checks the parsed texts and fills `settings`. Returns none, or the usage error (one line, no
// newline, naming the option and the reason): an MQTT option without --mqtt; with --mqtt, a
// --format other than jsonl, a topic prefix or a `subscriber` that is not valid topic text
// (topicTextError; the prefix may hold several levels; the subscriber only for a publisher, which
// publishes to P/<subscriber>/notification) or that together make a topic over
// 65535 bytes or one libmosquitto refuses, a --topic template that TopicTemplate::parse refuses
// or whose topic (under the prefix, at the longest node name) is not valid topic text, is over
// 65535 bytes or is refused by libmosquitto, a QoS other than 0, 1 or 2, a client ID or user name
// that is empty, not UTF-8 or over 65535 bytes, --password-file without --username, --cert
// without --key or either without --cafile, a file that cannot be read (a password file must be
// a regular file), a queue outside 1 to kQueueBytes / kQueueSlotBytes data sets, a drain timeout
// outside 0 to 86400 s, a version other than 5 or 3.1.1, --max-inflight outside 1 to 65535.
// Sets settings.program to the program of `role`.
std::optional<std::string> readMqttOptions(const CLI::App& app, const MqttOptionTexts& texts,
                                           MqttRole role, const std::string& subscriber,
                                           MqttSettings& settings);

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_MQTTOPTIONS_H_
