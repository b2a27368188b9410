// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_NATSBROKER_H_
#define SENSORNET_TESTING_NATSBROKER_H_

#include <sys/types.h>

#include <string>

namespace sensornet::testing {

// A NATS server of its own for one test, with its MQTT listener: a broker that speaks MQTT 3.1.1
// only and takes no QoS 2, as many brokers in service do. Client and MQTT listeners on free
// loopback ports, the configuration, the JetStream store (which the MQTT listener needs) and the
// log in a temporary directory, the server a child process. The constructor starts it; ok()
// tells whether its MQTT port accepts connections and error() why not. The destructor stops it
// (SIGTERM, then SIGKILL after a bound, always reaped by pid) and removes the directory.
class NatsBroker {
 public:
  NatsBroker();
  NatsBroker(const NatsBroker&) = delete;
  NatsBroker& operator=(const NatsBroker&) = delete;
  ~NatsBroker();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int mqttPort() const { return mqttPort_; }
  // What the server has written to its log so far.
  std::string log() const;

 private:
  void stop();

  std::string dir_;
  std::string error_;
  int mqttPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_NATSBROKER_H_
