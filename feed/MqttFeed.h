// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTFEED_H_
#define SENSORNET_FEED_MQTTFEED_H_

#include <cstdint>
#include <stop_token>

#include "feed/FeedOptions.h"
#include "feed/Progress.h"

namespace sensornet::feed {

// Runs the feed to the broker of options.mqtt over options.connections connections and returns
// the exit status: 0 once every message is acknowledged; 1 when the first connection fails (a
// --qos above the broker's Maximum QoS included), the password file cannot be read, the broker
// refuses a later connection's first attempt, connections never came up by the end of the drain
// (one line per run of them with one cause, see MqttPublisher::neverUp), the client refuses a
// message for a reason other than a lost connection, a message is above the broker's Maximum
// Packet Size, the broker refuses messages (one line for each reason, summed over the
// connections: "the broker H:P refused 5 of 30 messages: Not authorized"), a broker without QoS 2
// closes a connection at --qos 2, the drain timeout passes first, or data sets were dropped from a
// full queue or QoS 0 messages lost with a connection (each with one line on standard error). A
// failure ends the feed loop through its stop. SIGINT, SIGTERM and SIGHUP stop the data sets
// (through a SignalStop of its own); what was made is still drained and the clients disconnect
// cleanly; then the lines above, one line "stopped by SIGTERM after 20 of 100 data sets; 20
// acknowledged", and the process ends by that signal (endByStopSignal). A second signal (during
// the drain, or before it, which then ends at once) ends the drain without the clean disconnect,
// and the line about what was not acknowledged names that signal ("a second SIGTERM ended the
// drain with 5 messages not acknowledged ..."); a third ends the process (cli/StopSignals.h).
// With `progress`, its lines while the data sets are made (if it was made with them), and the
// summary after the drain ("..., 60000 acknowledged, 0 dropped,
// 0 refused"). REQUIRES: options.mqtt.enabled(), options checked by parseCommandLine; SIGPIPE
// ignored (a TLS write to a broken connection raises it); no SignalStop, and no thread besides the
// caller's (so that each client takes one open file, see MqttPublisher::makeClients).
int runMqttFeed(const FeedOptions& options, std::uint32_t seed, Progress* progress = nullptr);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTFEED_H_
