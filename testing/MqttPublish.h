// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_MQTTPUBLISH_H_
#define SENSORNET_TESTING_MQTTPUBLISH_H_

#include <string>
#include <vector>

namespace sensornet::testing {

// One message to publish.
struct OutgoingMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// Publishes `messages` in order at QoS 1 to 127.0.0.1:`port` as one client and returns once the
// broker has acknowledged all of them (true), or after 10 s without (false).
bool publishMessages(int port, const std::vector<OutgoingMessage>& messages);

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_MQTTPUBLISH_H_
