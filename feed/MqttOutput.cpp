// SPDX-License-Identifier: MIT
#include "feed/MqttOutput.h"

#include <utility>

#include "src/Fleet.h"
#include "src/JsonLines.h"

namespace sensornet::feed {

MqttOutput::MqttOutput(MqttPublisher& publisher, std::string subscriber, Criteria criteria,
                       std::uint32_t firstNode, std::uint32_t connections, std::stop_token stop,
                       std::vector<std::string> brokers)
    : publisher_(publisher),
      subscriber_(std::move(subscriber)),
      criteria_(std::move(criteria)),
      firstNode_(firstNode),
      connections_(connections),
      stop_(std::move(stop)),
      brokers_(std::move(brokers)) {}

void MqttOutput::dataSet(const DataSetId& id, const Notification& data,
                         const std::optional<Match>& match) {
  node_.clear();
  fleet::appendNodeName(node_, id.node);
  record_.clear();
  // The string the queue gave back may hold no memory (a released slot's): the size of the last
  // record, at once, instead of growing to it by doubling.
  record_.reserve(lastRecord_);
  appendJsonRecord(record_, id.seq, id.seed, node_, data, subscriber_, criteria_, match);
  lastRecord_ = record_.size();
  match_.clear();
  if (match) appendJsonNotification(match_, node_, id.seq, subscriber_, criteria_, *match);
  // The strings go to the queue as they are; record_ and match_ get the slot's old ones back.
  publisher_.publish((id.node - firstNode_) % connections_, id.node, id.seq, record_, match_,
                     stop_);
}

void MqttOutput::templateRecord(const DataSetId& id, std::string& record) {
  match_.clear();  // no matching, so never a notification
  // The queue gives back a released slot's string, which may hold no memory; the next render
  // reserves the template's largest record in it at once.
  publisher_.publish((id.node - firstNode_) % connections_, id.node, id.seq, record, match_, stop_);
}

std::string MqttOutput::progressCounts() const {
  const MqttPublisher::Counts c = publisher_.counts();
  // Each number counts what its word says: data sets, but the messages (a record and perhaps a
  // notification each) handed to the clients and not yet acknowledged.
  return std::to_string(c.acknowledged) + " acknowledged, " + std::to_string(c.inFlight) +
         " messages in flight, " + std::to_string(c.queued) + " queued, " +
         std::to_string(c.dropped) + " dropped, connections " + std::to_string(c.up) + "/" +
         std::to_string(c.total) + connectionsByBroker(brokers_, c);
}

std::string connectionsByBroker(const std::vector<std::string>& brokers,
                                const MqttPublisher::Counts& c) {
  if (c.upByBroker.empty() || c.upByBroker.size() != brokers.size()) return "";
  const auto count = static_cast<std::uint32_t>(brokers.size());
  std::string text = " (";
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += brokers[i] + " " + std::to_string(c.upByBroker[i]) + "/" +
            std::to_string(connectionsAt(i, count, c.total));
  }
  return text + ")";
}

std::string jsonConnectionsByBroker(const std::vector<std::string>& brokers,
                                    const MqttPublisher::Counts& c) {
  if (c.upByBroker.empty() || c.upByBroker.size() != brokers.size()) return "";
  std::string text = ", \"connections_up_by_broker\": {";
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    if (i > 0) text += ", ";
    appendJsonString(text, brokers[i]);
    text += ": " + std::to_string(c.upByBroker[i]);
  }
  return text + "}";
}

std::vector<std::string> listedBrokers(const mqtt::MqttSettings& settings) {
  std::vector<std::string> names;
  if (settings.brokerCount() < 2) return names;
  for (std::size_t i = 0; i < settings.brokerCount(); ++i) names.push_back(settings.brokerName(i));
  return names;
}

}  // namespace sensornet::feed
