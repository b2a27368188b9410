// SPDX-License-Identifier: MIT
#include "feed/MqttOutput.h"

#include <utility>

#include "src/Fleet.h"
#include "src/JsonLines.h"

namespace sensornet::feed {

MqttOutput::MqttOutput(MqttPublisher& publisher, std::string subscriber, Criteria criteria,
                       std::uint32_t firstNode, std::uint32_t connections, std::stop_token stop)
    : publisher_(publisher),
      subscriber_(std::move(subscriber)),
      criteria_(std::move(criteria)),
      firstNode_(firstNode),
      connections_(connections),
      stop_(std::move(stop)) {}

void MqttOutput::dataSet(const DataSetId& id, const Notification& data,
                         const std::optional<Match>& match) {
  node_.clear();
  fleet::appendNodeName(node_, id.node);
  record_.clear();
  appendJsonRecord(record_, id.seq, id.seed, node_, data, subscriber_, criteria_, match);
  match_.clear();
  if (match) appendJsonNotification(match_, node_, id.seq, subscriber_, criteria_, *match);
  // The strings go to the queue as they are; record_ and match_ get the slot's old ones back.
  publisher_.publish((id.node - firstNode_) % connections_, id.node, id.seq, record_, match_,
                     stop_);
}

std::string MqttOutput::progressCounts() const {
  const MqttPublisher::Counts c = publisher_.counts();
  // Each number counts what its word says: data sets, but the messages (a record and perhaps a
  // notification each) handed to the clients and not yet acknowledged.
  return std::to_string(c.acknowledged) + " acknowledged, " + std::to_string(c.inFlight) +
         " messages in flight, " + std::to_string(c.queued) + " queued, " +
         std::to_string(c.dropped) + " dropped, connections " + std::to_string(c.up) + "/" +
         std::to_string(c.total);
}

}  // namespace sensornet::feed
