// SPDX-License-Identifier: MIT
#include "mqtt/MqttOptions.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "cli/CommandLine.h"
#include "mqtt/TopicLevel.h"
#include "src/Fleet.h"
#include "src/Utf8.h"

namespace sensornet::mqtt {
namespace {

constexpr const char* kGroup = "MQTT (instead of standard output)";
constexpr const char* kSubscriberGroup = "MQTT (instead of a capture)";
// 268435456 / 25600 = 10485.76, and integer division keeps 10485.
constexpr std::uint64_t kMaxQueue = kQueueBytes / kQueueSlotBytes;
// MQTT gives a client ID and a user name a 16-bit length, and a packet identifier 16 bits.
constexpr std::size_t kMaxStringBytes = 65535;
// One day in seconds.
constexpr std::uint64_t kMaxDrainSeconds = 86400;
// MQTT gives a topic name a 16-bit length.
constexpr std::size_t kMaxTopicBytes = 65535;

// Whether libmosquitto takes `topic` for a publication; the checks before give the reason of
// every refusal they know, this one catches what they do not.
bool publishable(const std::string& topic) {
  // Callers check the 65535-byte limit before calling this, so the size always fits the int cast
  // here.
  return mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) ==
             MOSQ_ERR_SUCCESS &&
         mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS;
}

// An empty name gets its own message rather than the system's. Otherwise access() tests read
// permission for the process's real user and group IDs, and errno supplies the reason.
std::optional<std::string> unreadable(const char* option, const std::string& path) {
  if (path.empty()) return std::string(option) + ": the file name is empty";
  if (access(path.c_str(), R_OK) != 0)
    return std::string(option) + ": cannot read " + shownValue(path) + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

// Registers each option against a field of `texts`. The role changes only the help text and the
// group, and the three publisher-only options come last.
void addMqttOptions(CLI::App& app, MqttOptionTexts& texts, MqttRole role) {
  const bool publisher = role == MqttRole::kPublisher;
  const char* const group = publisher ? kGroup : kSubscriberGroup;
  app.add_option("-h,--mqtt", texts.broker,
                 std::string(publisher ? "publish to this MQTT broker instead of writing standard "
                                         "output; a list A,B,C: connection k goes to address k "
                                         "mod 3"
                                       : "subscribe at this MQTT broker instead of reading a "
                                         "capture; a list A,B,C: through the first that answers") +
                     "; also mqtt://HOST[:PORT], or mqtts://HOST[:PORT] for TLS; PORT defaults "
                     "to --port, 1883, or 8883 with TLS")
      ->type_name("HOST[:PORT][,...]")
      ->group(group);
  app.add_option("-p,--port", texts.port,
                 "the port of every --mqtt address that names none, 1 to 65535 (default: 1883, "
                 "or 8883 with TLS)")
      ->type_name("PORT")
      ->group(group);
  app.add_option("--topic-prefix", texts.topicPrefix,
                 publisher ? "records of node j go to P/Nj/data, notifications (node, seq, match) "
                             "to P/<subscriber>/notification (default: sensornet)"
                           : "records are read from P/+/data, notifications from "
                             "P/+/notification (default: sensornet)")
      ->type_name("P")
      ->group(group);
  app.add_option("--topic", texts.topic,
                 publisher
                     ? "node j's records go to this topic: {prefix} stands for --topic-prefix, "
                       "{node} for Nj, {j} for j, one of them filling a topic level with "
                       "literal text only (default: {prefix}/{node}/data)"
                     : "node j's records are read from this topic, the level of {node} "
                       "(Nj) or {j} (j) subscribed as +; {prefix} stands for "
                       "--topic-prefix (default: {prefix}/{node}/data)")
      ->type_name("TEMPLATE")
      ->group(group);
  app.add_option("-q,--qos", texts.qos,
                 publisher ? "MQTT quality of service (default: 1)"
                           : "the subscription's MQTT quality of service (default: 1)")
      ->type_name("0|1|2")
      ->group(group);
  app.add_option("-i,--client-id", texts.clientId,
                 publisher ? "MQTT client ID (default: sensornet-feed-<pid>)"
                           : "MQTT client ID (default: sensornet-check-<pid>)")
      ->type_name("ID")
      ->group(group);
  app.add_option("-u,--username", texts.username,
                 "log in as NAME (the password never comes from "
                 "an argument: --password-file)")
      ->type_name("NAME")
      ->group(group);
  app.add_option("--password-file", texts.passwordFile,
                 "the password is the first line of FILE (default: the environment variable "
                 "SENSORNET_MQTT_PASSWORD)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--cafile", texts.caFile,
                 "TLS: verify the broker's certificate and host name against this CA (default "
                 "with mqtts://: the system's CA store)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--capath", texts.caPath,
                 "TLS: verify against the CA certificates of this directory (hashed names, as "
                 "openssl rehash makes them)")
      ->type_name("DIR")
      ->group(group);
  app.add_option("--cert", texts.certFile, "TLS client certificate (needs --key)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--key", texts.keyFile, "TLS client key (needs --cert)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--mqtt-version", texts.version,
                 "MQTT protocol version; with 5, a broker that refuses it is asked again with "
                 "3.1.1 (default: 5)")
      ->type_name("5|3.1.1")
      ->group(group);
  // A subscriber gets no --queue, --drain-timeout or --max-inflight; readMqttOptions looks these
  // up with get_option_no_throw, so their absence is harmless.
  if (!publisher) return;
  app.add_option("--queue", texts.queue,
                 "data sets kept while the broker is away, 1 to 10485 (25 KiB each, 256 MiB "
                 "at most); the oldest is dropped beyond (default: 100)")
      ->type_name("N")
      ->group(group);
  app.add_option("--drain-timeout", texts.drainTimeout,
                 "seconds to wait at the end for the broker to acknowledge every message, 0 to "
                 "86400 (default: 10)")
      ->type_name("S")
      ->group(group);
  app.add_option("--max-inflight", texts.maxInflight,
                 "under MQTT 3.1.1 the most messages unacknowledged at a time, 1 to 65535; MQTT "
                 "5 takes the broker's Receive Maximum (default: 20)")
      ->type_name("N")
      ->group(group);
}

std::optional<std::string> readMqttOptions(const CLI::App& app, const MqttOptionTexts& texts,
                                           MqttRole role, const std::string& subscriber,
                                           MqttSettings& settings) {
  // When --mqtt is absent, each of these counts only if the app registered it; the first one given
  // is named in the error.
  static constexpr const char* kDependent[] = {
      "--port",          "--topic-prefix",  "--qos",          "--client-id",    "--username",
      "--password-file", "--cafile",        "--capath",       "--cert",         "--key",
      "--queue",         "--drain-timeout", "--mqtt-version", "--max-inflight", "--topic"};
  // Without --mqtt nothing is read into `settings`, so it keeps whatever it held.
  if (app.count("--mqtt") == 0) {
    for (const char* option : kDependent)
      if (app.get_option_no_throw(option) != nullptr && app.count(option) > 0)
        return std::string(option) + ": only with --mqtt";
    return std::nullopt;
  }
  const bool publisher = role == MqttRole::kPublisher;
  settings.program = publisher ? "sensornet-feed" : "sensornet-check";
  // A login in the address is refused without the address: it holds the password.
  if (auto error = parseBrokerList(texts.broker, settings)) return "--mqtt: " + *error;
  // --port fills only addresses that parseBrokerList left at port 0. With "-h a,b:1884 -p 2000", a
  // gets 2000 and b keeps 1884; settings.port then mirrors the first address.
  if (app.count("--port") > 0) {
    const auto port = cli::parseWholeNumber(texts.port, 65535);
    // parseWholeNumber bounds the value at 65535 but accepts 0, which is refused here.
    if (!port || *port == 0)
      return "--port: " + shownValue(texts.port) + " is not a whole number from 1 to 65535";
    for (BrokerAddress& broker : settings.brokers)
      if (broker.port == 0) broker.port = static_cast<int>(*port);
    settings.port = settings.brokers.front().port;
  }
  // Any --format given must be exactly "jsonl".
  if (app.count("--format") > 0 && app.get_option("--format")->as<std::string>() != "jsonl")
    return "--format: MQTT carries JSON records; leave --format out or give jsonl";
  // The prefix may span several levels (levels=true); the subscriber below must be a single level.
  if (auto error = topicTextError(texts.topicPrefix, /*levels=*/true))
    return "--topic-prefix: " + shownValue(texts.topicPrefix) + " " + *error;
  settings.topicPrefix = texts.topicPrefix;
  // The subscriber's text is always checked, but it is an error only for a publisher, which
  // publishes under it.
  if (auto error = topicTextError(subscriber, /*levels=*/false); publisher && error)
    return "--subscriber: " + shownValue(subscriber) + " " + *error +
           ", so it cannot be a topic level";
  // A subscriber's topics are P/+/data and P/+/notification: "N" stands for the level.
  for (const std::string& topic :
       {fleet::recordTopic(texts.topicPrefix, 1),
        fleet::notificationTopic(texts.topicPrefix, publisher ? subscriber : "N")}) {
    // The length is checked first: publishable() casts the size to int, and it gives no reason of
    // its own.
    if (topic.size() > kMaxTopicBytes) {
      return "--topic-prefix and --subscriber: the topic " + std::to_string(topic.size()) +
             " bytes long is over the 65535 bytes MQTT allows";
    }
    if (!publishable(topic))
      return "--topic-prefix and --subscriber: libmosquitto refuses the topic " + shownValue(topic);
  }
  std::string topicError;
  // On refusal, parse leaves the reason in topicError and returns none.
  auto recordTopic = templates::TopicTemplate::parse(texts.topic, topicError);
  if (!recordTopic) return "--topic: " + shownValue(texts.topic) + " " + topicError;
  // The longest topic the template gives, at the longest node name, under the prefix.
  const std::string longest = recordTopic->topic(texts.topicPrefix, fleet::kMaxNode);
  // The expansion goes through the same three checks as the prefix's topics, in the same order:
  // text, length, libmosquitto.
  if (auto error = topicTextError(longest, /*levels=*/true))
    return "--topic: " + shownValue(texts.topic) + " gives a topic that " + *error;
  if (longest.size() > kMaxTopicBytes)
    return "--topic and --topic-prefix: the topic " + std::to_string(longest.size()) +
           " bytes long is over the 65535 bytes MQTT allows";
  if (!publishable(longest))
    return "--topic and --topic-prefix: libmosquitto refuses the topic " + shownValue(longest);
  settings.recordTopic = std::move(*recordTopic);
  // The bound of 2 rejects "3"; 0 is accepted.
  const auto qos = cli::parseWholeNumber(texts.qos, 2);
  if (!qos) return "--qos: " + shownValue(texts.qos) + " is not 0, 1 or 2";
  settings.qos = static_cast<int>(*qos);
  // Each pair is an option name and a pointer to its text. Only options actually given are
  // checked: an explicit "-i ''" is refused, while an absent one stays empty.
  for (const auto& [option, text] :
       {std::pair{"--client-id", &texts.clientId}, std::pair{"--username", &texts.username}}) {
    if (app.count(option) == 0) continue;
    if (text->empty() || !isValidUtf8(*text))
      return std::string(option) + ": " + shownValue(*text) + " is empty or not valid UTF-8";
    if (text->size() > kMaxStringBytes)
      return std::string(option) + ": " + std::to_string(text->size()) +
             " bytes are over the 65535 bytes MQTT allows";
  }
  // Both are copied even when absent, as empty strings.
  settings.clientId = texts.clientId;
  settings.username = texts.username;
  // The checks run in order: a user name is required, then the file must be readable, then it must
  // be a regular file. Only the path is stored here; the file is not read.
  if (app.count("--password-file") > 0) {
    // MQTT has no password without a user name.
    if (app.count("--username") == 0) return "--password-file: only with --username";
    if (auto error = unreadable("--password-file", texts.passwordFile)) return error;
    // A directory cannot hold a password, and a FIFO or a device could block the start for ever.
    struct stat info = {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (stat(texts.passwordFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return "--password-file: " + shownValue(texts.passwordFile) + " is not a regular file";
    settings.passwordFile = texts.passwordFile;
  }
  // The counts compare occurrences, so "--cert a --cert b --key k" (2 against 1) is refused too.
  if (app.count("--cert") != app.count("--key")) return "--cert and --key: give both or neither";
  const bool trustGiven = app.count("--cafile") > 0 || app.count("--capath") > 0;
  if (texts.broker.find("mqtt://") != std::string::npos && trustGiven)
    return "--mqtt: mqtt:// is MQTT without TLS; give mqtts:// or no scheme with --cafile or "
           "--capath";
  settings.tls = settings.tls || trustGiven;
  // This must come after TLS is settled above, or a --cafile given with --cert would be refused.
  if (app.count("--cert") > 0 && !settings.tls)
    return "--cert: a client certificate needs TLS (--cafile, --capath or mqtts://)";
  // The directory needs both read and search (X_OK) permission, since its files are opened by
  // name.
  if (app.count("--capath") > 0) {
    struct stat info = {};
    if (texts.caPath.empty() || stat(texts.caPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(texts.caPath.c_str(), R_OK | X_OK) != 0)
      return "--capath: " + shownValue(texts.caPath) + " is not a readable directory";
    settings.caPath = texts.caPath;
  }
  // Each tuple holds an option name, its text and its destination in `settings`; a path is copied
  // only when the option is given and the file is readable.
  for (const auto& [option, path, into] :
       {std::tuple{"--cafile", &texts.caFile, &settings.caFile},
        std::tuple{"--cert", &texts.certFile, &settings.certFile},
        std::tuple{"--key", &texts.keyFile, &settings.keyFile}}) {
    if (app.count(option) == 0) continue;
    if (auto error = unreadable(option, *path)) return error;
    *into = *path;
  }
  // The comparison is exact: "3.1" or "v5" is refused.
  if (texts.version == "5") {
    settings.version = MqttVersion::k5;
  } else if (texts.version == "3.1.1") {
    settings.version = MqttVersion::k311;
  } else {
    return "--mqtt-version: " + shownValue(texts.version) + " is not 5 or 3.1.1";
  }
  // A subscriber's settings.queue, drainTimeoutSeconds and maxInflight are left untouched.
  if (!publisher) return std::nullopt;
  // Parsing up to the uint64 maximum lets a large value such as "20000" get the memory message
  // below instead of the generic one; "0" or "x" get the generic one.
  const auto queue = cli::parseWholeNumber(texts.queue, std::numeric_limits<std::uint64_t>::max());
  if (!queue || *queue == 0)
    return "--queue: " + shownValue(texts.queue) + " is not a whole number from 1 to " +
           std::to_string(kMaxQueue);
  if (*queue > kMaxQueue) {
    return "--queue: " + shownValue(texts.queue) +
           " data sets could take more than the 256 MiB the queue may hold (25 KiB a data set); "
           "at most " +
           std::to_string(kMaxQueue);
  }
  settings.queue = static_cast<std::size_t>(*queue);
  // 0 is accepted: no wait for acknowledgements.
  const auto drain = cli::parseWholeNumber(texts.drainTimeout, kMaxDrainSeconds);
  if (!drain)
    return "--drain-timeout: " + shownValue(texts.drainTimeout) +
           " is not a whole number of seconds from 0 to 86400";
  settings.drainTimeoutSeconds = static_cast<std::uint32_t>(*drain);
  // kMaxStringBytes also equals the 16-bit packet-identifier limit, so it serves as the upper
  // bound here.
  const auto inflight = cli::parseWholeNumber(texts.maxInflight, kMaxStringBytes);
  if (!inflight || *inflight == 0)
    return "--max-inflight: " + shownValue(texts.maxInflight) +
           " is not a whole number from 1 to 65535";
  settings.maxInflight = static_cast<std::uint32_t>(*inflight);
  return std::nullopt;
}

}  // namespace sensornet::mqtt
