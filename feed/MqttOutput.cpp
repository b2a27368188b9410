// SPDX-License-Identifier: MIT
#include "MqttOutput.h"

#include <mosquitto.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "Diagnostic.h"
#include "FeedLoop.h"
#include "JsonLines.h"
#include "PasswordSource.h"
#include "StopSignal.h"

namespace sensornet::feed {

MqttOutput::MqttOutput(MqttPublisher& publisher, std::string subscriber, Criteria criteria)
    : publisher_(publisher), subscriber_(std::move(subscriber)), criteria_(std::move(criteria)) {}

void MqttOutput::dataSet(const DataSetId& id, const Notification& data,
                         const std::optional<Match>& match) {
  writeNodeName(node_, id.node);
  record_.clear();
  appendJsonRecord(record_, id.seq, id.seed, node_, data, subscriber_, criteria_, match);
  match_.clear();
  if (match) {
    // {"node":"Nj","seq":i, then the match object's own keys: its '{' is dropped in place.
    match_.append(R"({"node":")").append(node_).append(R"(","seq":)");
    char digits[20];
    const char* const end = std::to_chars(digits, digits + sizeof digits, id.seq).ptr;
    match_.append(digits, static_cast<std::size_t>(end - digits));
    match_ += ',';
    const std::size_t object = match_.size();
    appendJsonMatch(match_, subscriber_, criteria_, match);
    match_.erase(object, 1);
  }
  publisher_.publish(id.node, id.seq, record_, match_);
}

std::string MqttOutput::progressCounts() const {
  const MqttPublisher::Counts c = publisher_.counts();
  return std::to_string(c.acknowledged) + " acknowledged, " + std::to_string(c.inFlight) +
         " in flight, " + std::to_string(c.queued) + " queued, " + std::to_string(c.dropped) +
         " dropped, connections " + (c.connected ? "1" : "0") + "/1";
}

int runMqttFeed(const FeedOptions& options, std::uint32_t seed, Progress* progress) {
  std::optional<std::string> password;
  if (std::string error; !mqtt::loadPassword(options.mqtt, password, error)) {
    writeDiagnostic("error: " + error);
    return 1;
  }
  MqttPublisher publisher(options.mqtt, options.subscriber);
  // Wipes `password` whatever the outcome.
  if (auto error = publisher.connect(password)) {
    writeDiagnostic("error: " + *error);
    return 1;
  }
  stopOnSignals();
  MqttOutput output(publisher, options.subscriber, options.criteria);
  const std::uint64_t made = runFeed(options, seed, output, progress);
  const std::uint64_t missing =
      publisher.drain(std::chrono::seconds(options.mqtt.drainTimeoutSeconds));
  publisher.disconnect();
  int status = 0;
  if (const auto failure = publisher.failure()) {
    writeDiagnostic("error: " + *failure);
    status = 1;
  } else if (missing > 0) {
    writeDiagnostic("error: " + std::to_string(missing) +
                    " messages not acknowledged by the broker " + options.mqtt.brokerName() +
                    " within the drain timeout of " +
                    std::to_string(options.mqtt.drainTimeoutSeconds) + " s");
    status = 1;
  }
  // One line for each reason the broker gave; any refusal fails the run.
  for (const MqttPublisher::Refusal& r : publisher.refusals()) {
    writeDiagnostic("error: the broker " + options.mqtt.brokerName() + " refused " +
                    std::to_string(r.messages) + " of " + std::to_string(publisher.handedOver()) +
                    " messages: " + mosquitto_reason_string(r.reason));
    status = 1;
  }
  // Data sets that never reached the broker fail the run even when the rest was acknowledged.
  const std::uint64_t dropped = publisher.dropped();
  const std::uint64_t lost = publisher.lostMessages();
  if (dropped > 0 || lost > 0) {
    std::string what;
    if (dropped > 0) what = "dropped " + std::to_string(dropped) + " data sets from the full queue";
    if (dropped > 0 && lost > 0) what += " and ";
    if (lost > 0) what += "lost " + std::to_string(lost) + " QoS 0 messages with the connection";
    writeDiagnostic("error: " + what + "; they never reached the broker " +
                    options.mqtt.brokerName());
    status = 1;
  }
  if (progress != nullptr) {
    std::uint64_t refused = 0;
    for (const MqttPublisher::Refusal& r : publisher.refusals()) refused += r.messages;
    progress->summary(std::chrono::steady_clock::now(), made,
                      std::to_string(publisher.acknowledgedDataSets()) +
                          (options.mqtt.qos == 0 ? " sent, " : " acknowledged, ") +
                          std::to_string(dropped) + " dropped, " + std::to_string(refused) +
                          " refused");
  }
  if (stopSignal()) {
    endByStopSignal(made, fleetCount(options), publisher.acknowledgedDataSets(),
                    options.mqtt.qos == 0 ? "sent" : "acknowledged");
  }
  return status;
}

}  // namespace sensornet::feed
