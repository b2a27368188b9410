// SPDX-License-Identifier: MIT
#include "LiveOptions.h"

#include <CLI/CLI.hpp>
#include <utility>

#include "CheckOptions.h"
#include "CommandLine.h"
#include "Utf8.h"

namespace sensornet {
namespace {

constexpr const char* kGroup = "MQTT (instead of a capture)";
// MQTT gives a client ID a 16-bit length.
constexpr std::size_t kMaxClientIdBytes = 65535;

}  // namespace

void addLiveOptions(CLI::App& app, LiveOptionTexts& texts) {
  mqtt::addMqttOptions(app, texts.mqtt, mqtt::MqttRole::kSubscriber);
  app.add_option("--session", texts.session,
                 "a persistent session named NAME (its client ID): the broker keeps the "
                 "subscription and queues QoS 1 and 2 messages while the checker is away, for "
                 "a day under MQTT 5 (default: a clean session)")
      ->type_name("NAME")
      ->group(kGroup);
  app.add_option("--duration", texts.duration,
                 "end the live check after S seconds, 1 to 31622400 (default: when every node "
                 "has its --count, or at SIGINT or SIGTERM)")
      ->type_name("S")
      ->group(kGroup);
  app.add_option("--idle-timeout", texts.idleTimeout,
                 "end the live check when no message came for S seconds, 1 to 31622400")
      ->type_name("S")
      ->group(kGroup);
}

std::optional<std::string> readLiveOptions(const CLI::App& app, const LiveOptionTexts& texts,
                                           const std::string& file, CheckOptions& options) {
  LiveOptions& live = options.live;
  if (auto error = mqtt::readMqttOptions(app, texts.mqtt, mqtt::MqttRole::kSubscriber,
                                         options.settings.subscriber, live.mqtt))
    return error;
  if (!live.enabled()) {
    for (const char* name : {"--session", "--duration", "--idle-timeout"})
      if (app.count(name) > 0) return std::string(name) + ": only with --mqtt";
    return std::nullopt;
  }
  if (!file.empty())
    return "--mqtt: the records come from the broker; give no FILE (" + shownValue(file) + ")";
  if (app.count("--nodes") == 0)
    return "--mqtt needs --nodes: the fleet the feed was told to make (the broker's topics may "
           "carry any)";
  if (app.count("--session") > 0) {
    if (app.count("--client-id") > 0)
      return "--session and --client-id: the session's name is its client ID; give one of them";
    if (texts.session.empty() || !isValidUtf8(texts.session))
      return "--session: " + shownValue(texts.session) + " is empty or not valid UTF-8";
    if (texts.session.size() > kMaxClientIdBytes)
      return "--session: " + std::to_string(texts.session.size()) +
             " bytes are over the 65535 bytes MQTT allows";
    live.session = texts.session;
  }
  for (const auto& [name, text, into] :
       {std::tuple{"--duration", &texts.duration, &live.durationSeconds},
        std::tuple{"--idle-timeout", &texts.idleTimeout, &live.idleTimeoutSeconds}}) {
    if (app.count(name) == 0) continue;
    const auto seconds = parseWholeNumber(*text, kMaxLiveSeconds);
    if (!seconds || *seconds == 0)
      return std::string(name) + ": " + shownValue(*text) +
             " is not a whole number of seconds from 1 to " + std::to_string(kMaxLiveSeconds);
    *into = seconds;
  }
  options.format = CheckOptions::Format::kJsonLines;
  options.keepGoing = true;
  return std::nullopt;
}

void finishLiveOptions(CheckOptions& options) {
  if (!options.live.enabled()) return;
  options.fleet.latency = options.settings.clock == CheckSettings::Clock::kReal;
  options.fleet.notifications = true;
}

}  // namespace sensornet
