#ifndef SENSORNET_FEED_MQTTOPTIONS_H_
#define SENSORNET_FEED_MQTTOPTIONS_H_

#include <optional>
#include <string>

#include "MqttSettings.h"

namespace CLI {
class App;
}

namespace sensornet::feed {

// The option texts as given, before they are checked.
struct MqttOptionTexts {
  std::string broker;
  std::string topicPrefix = "sensornet";
  std::string qos = "1";
  std::string clientId;
  std::string username;
  std::string passwordFile;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string queue = "100";
  std::string drainTimeout = "10";
};

// Adds --mqtt, --topic-prefix, --qos, --client-id, --username, --password-file, --cafile,
// --cert, --key, --queue and --drain-timeout to `app`, in a group of their own, reading into
// `texts` (which must outlive the parse).
void addMqttOptions(CLI::App& app, MqttOptionTexts& texts);

// Checks the parsed texts and fills `settings`. Returns none, or the usage error (one line, no
// newline, naming the option and the reason): an MQTT option without --mqtt; with --mqtt, a
// --format other than jsonl, a topic prefix or a `subscriber` that is not valid topic text
// (topicTextError; the prefix may hold several levels) or that together make a topic over
// 65535 bytes or one libmosquitto refuses, a QoS other than 0, 1 or 2, an empty or
// non-UTF-8 client ID or user name, --password-file without --username, --cert without --key or
// either without --cafile, a file that cannot be read, a queue outside 1 to 100000 data sets, a
// drain timeout outside 0 to 86400 s.
std::optional<std::string> readMqttOptions(const CLI::App& app, const MqttOptionTexts& texts,
                                           const std::string& subscriber, MqttSettings& settings);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTOPTIONS_H_
