#include "MqttOutput.h"

#include <chrono>
#include <utility>

#include "FeedLoop.h"
#include "JsonLines.h"
#include "StandardOutput.h"
#include "StopSignal.h"

namespace sensornet::feed {
namespace {

void writeLine(const std::string& text) {
  const std::string line = "sensornet-feed: error: " + text + "\n";
  sensornet::writeAll(2, line.data(), line.size());
}

}  // namespace

MqttOutput::MqttOutput(MqttPublisher& publisher, std::uint32_t seed, std::string subscriber,
                       Criteria criteria)
    : publisher_(publisher),
      seed_(seed),
      subscriber_(std::move(subscriber)),
      criteria_(std::move(criteria)) {}

void MqttOutput::dataSet(std::uint64_t seq, const Notification& data,
                         const std::optional<Match>& match) {
  record_.clear();
  appendJsonRecord(record_, seq, seed_, data, subscriber_, criteria_, match);
  match_.clear();
  if (match) appendJsonMatch(match_, subscriber_, criteria_, match);
  publisher_.publish(seq, record_, match_);
}

int runMqttFeed(const FeedOptions& options, std::uint32_t seed) {
  std::optional<std::string> password;
  if (std::string error; !loadPassword(options.mqtt, password, error)) {
    writeLine(error);
    return 1;
  }
  MqttPublisher publisher(options.mqtt, options.subscriber);
  if (auto error = publisher.connect(std::move(password))) {
    writeLine(*error);
    return 1;
  }
  stopOnSignals();
  MqttOutput output(publisher, seed, options.subscriber, options.criteria);
  runFeed(options, seed, output);
  const std::uint64_t missing =
      publisher.drain(std::chrono::seconds(options.mqtt.drainTimeoutSeconds));
  publisher.disconnect();
  if (missing > 0) {
    writeLine(std::to_string(missing) + " messages not acknowledged by the broker " +
              options.mqtt.brokerName() + " within the drain timeout of " +
              std::to_string(options.mqtt.drainTimeoutSeconds) + " s");
    return 1;
  }
  return 0;
}

}  // namespace sensornet::feed
