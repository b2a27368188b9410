// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_MQTTSUBSCRIBER_H_
#define SENSORNET_TESTING_MQTTSUBSCRIBER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sensornet::testing {

// One message as the subscriber received it.
struct ReceivedMessage {
  std::string topic;
  std::string payload;
};

// A libmosquitto subscriber for tests: a persistent session (clean session off, so the broker
// keeps its subscription and queues QoS 1 messages while it is away, across a broker restart
// with persistence), subscribed at QoS 1 to one topic filter, reconnecting once a second after a
// lost connection. It collects every message it receives, in order of arrival.
class MqttSubscriber {
 public:
  // Connects to 127.0.0.1:`port` as `clientId`; ok() tells whether the subscription is in place
  // within a few seconds.
  MqttSubscriber(int port, const std::string& clientId, std::string topicFilter);
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;
  ~MqttSubscriber();

  bool ok() const { return subscribed_; }

  // Waits until `done(messages)` holds or `timeout` has passed; returns whether it holds.
  bool waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                 std::chrono::milliseconds timeout);
  // Waits until no message has come for `quiet`, or `timeout` has passed.
  void waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

  std::vector<ReceivedMessage> messages() const;
  // The payloads received on `topic`, in order.
  std::vector<std::string> payloads(const std::string& topic) const;

 private:
  static void onConnect(mosquitto* client, void* self, int rc);
  static void onSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);

  std::string filter_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedMessage> messages_;
  std::chrono::steady_clock::time_point last_;
  bool subscribed_ = false;
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_MQTTSUBSCRIBER_H_
