// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTOUTPUT_H_
#define SENSORNET_FEED_MQTTOUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "FeedOptions.h"
#include "FeedOutput.h"
#include "Matching.h"
#include "MqttPublisher.h"
#include "Notification.h"
#include "Progress.h"

namespace sensornet::feed {

// The feed's output to an MQTT broker: each data set's JSON record (appendJsonRecord, no
// newline, its node "Nj") and, when it matches, its notification: {"node":"Nj","seq":i, then the
// keys of its match object (appendJsonMatch), handed to `publisher`.
// The two texts are rendered into strings this object keeps.
class MqttOutput : public FeedOutput {
 public:
  MqttOutput(MqttPublisher& publisher, std::string subscriber, Criteria criteria);

  void dataSet(const DataSetId& id, const Notification& data,
               const std::optional<Match>& match) override;
  std::string progressCounts() const override;

 private:
  MqttPublisher& publisher_;
  std::string node_;  // "Nj"
  std::string subscriber_;
  Criteria criteria_;
  std::string record_;
  std::string match_;
};

// Runs the feed to the broker of options.mqtt and returns the exit status: 0 once every message
// is acknowledged; 1 when the first connection fails (a --qos above the broker's Maximum QoS
// included), the password file cannot be read, the client refuses a message for a reason other
// than a lost connection, a message is above the broker's Maximum Packet Size, the broker
// refuses messages (one line for each reason, "the broker H:P refused 5 of 30 messages: Not
// authorized"), a broker without QoS 2 closes the connection at --qos 2, the drain timeout passes
// first, or data sets were dropped from the full queue or QoS 0 messages lost with a connection
// (each with one line on standard error). SIGINT and SIGTERM stop the data sets; what was made is
// still drained and the client disconnects cleanly; then the lines above, one line "stopped by
// SIGTERM after 20 of 100 data sets; 20 acknowledged", and the process ends by that signal
// (endByStopSignal). A second signal ends the process at once.
// REQUIRES: options.mqtt.enabled(), options checked by parseCommandLine.
// With `progress`, its lines while the data sets are made, and the summary after the drain
// ("..., 60000 acknowledged, 0 dropped, 0 refused").
// REQUIRES: SIGPIPE ignored (a TLS write to a broken connection raises it).
int runMqttFeed(const FeedOptions& options, std::uint32_t seed, Progress* progress = nullptr);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTOUTPUT_H_
