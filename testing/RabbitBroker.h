// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_RABBITBROKER_H_
#define SENSORNET_TESTING_RABBITBROKER_H_

#include <sys/types.h>

#include <string>

namespace sensornet::testing {

// A RabbitMQ node of its own for one test, with its MQTT plugin: a broker that closes the socket
// on an MQTT 5 CONNECT without a CONNACK (Debian 12's RabbitMQ 3.10 does), speaks 3.1.1 and takes
// no QoS 2. No AMQP listener; the MQTT listener, the node's distribution port and an epmd of its
// own on free loopback ports, so that tests in parallel (and a system node) share nothing; the
// node's name, configuration, plugin list, database, cookie and logs in a temporary directory.
// The constructor starts epmd and the node as child processes and waits (within 60 s: the node
// starts slowly) until the node says its MQTT listener is up and the port accepts connections;
// ok() tells whether that worked and error() why not. The destructor stops the node (SIGTERM to
// its start script, which stops the node cleanly; SIGKILL to its process group after a bound),
// then epmd, each reaped by its pid, and removes the directory.
class RabbitBroker {
 public:
  RabbitBroker();
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;
  ~RabbitBroker();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int mqttPort() const { return mqttPort_; }
  // What the node has written so far: its log, then its start script's output.
  std::string log() const;

 private:
  void stop();

  std::string dir_;
  std::string node_;
  std::string error_;
  int mqttPort_ = 0;
  pid_t pid_ = -1;      // the start script, leader of the node's process group
  pid_t epmdPid_ = -1;  // the node's own epmd
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_RABBITBROKER_H_
