// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTOUTPUT_H_
#define SENSORNET_FEED_MQTTOUTPUT_H_

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "feed/FeedOutput.h"
#include "feed/MqttPublisher.h"
#include "src/Matching.h"
#include "src/Notification.h"

namespace sensornet::feed {

// The feed's output to an MQTT broker: each data set's JSON record (appendJsonRecord, no
// newline, its node "Nj") and, when it matches, its notification (appendJsonNotification), handed
// to `publisher` for connection (j - firstNode) mod connections. The two texts are rendered into
// strings this object keeps, which the publisher's queue takes as they are (giving others back),
// so that a record is copied once on its way, into the client. A failure of the publisher requests
// the stop that `stop` belongs to, which ends the feed loop; while a connection's queue is full,
// dataSet() waits until it has room or `stop` is requested. With the names of a list of several
// broker addresses, the progress counts give the connections up at each (connectionsByBroker).
// A --template record (templateRecord) goes the same way as the payload of its data set, with no
// notification.
class MqttOutput : public FeedOutput {
 public:
  // REQUIRES: connections >= 1, as the publisher's plan; `brokers` empty or the settings' list.
  MqttOutput(MqttPublisher& publisher, std::string subscriber, Criteria criteria,
             std::uint32_t firstNode, std::uint32_t connections, std::stop_token stop,
             std::vector<std::string> brokers = {});

  void dataSet(const DataSetId& id, const Notification& data,
               const std::optional<Match>& match) override;
  void templateRecord(const DataSetId& id, std::string& record) override;
  std::string progressCounts() const override;

 private:
  MqttPublisher& publisher_;
  std::string node_;  // "Nj"
  std::string subscriber_;
  Criteria criteria_;
  std::uint32_t firstNode_;
  std::uint32_t connections_;
  std::stop_token stop_;
  std::vector<std::string> brokers_;
  std::string record_;
  std::string match_;
  std::size_t lastRecord_ = 0;  // the size of the last record made
};

// " (127.0.0.1:1883 3/5, 127.0.0.1:1884 2/5)": the connections up of `c` at each address of
// `brokers` (MqttSettings::brokerName(i)) over the connections that go there (connectionsAt);
// empty when `c` counts no address of its own (a list of one).
std::string connectionsByBroker(const std::vector<std::string>& brokers,
                                const MqttPublisher::Counts& c);
// The same as JSON members, `, "connections_up_by_broker": {"127.0.0.1:1883": 3, ...}`, or empty.
std::string jsonConnectionsByBroker(const std::vector<std::string>& brokers,
                                    const MqttPublisher::Counts& c);
// The names of every address of a list of several, in its order; empty for a list of one.
std::vector<std::string> listedBrokers(const mqtt::MqttSettings& settings);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTOUTPUT_H_
