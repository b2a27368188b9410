// SPDX-License-Identifier: MIT
#include "testing/MqttSubscriber.h"

#include <mosquitto.h>

#include <algorithm>
#include <utility>

namespace sensornet::testing {
namespace {

// How long the constructor waits for the subscription acknowledgement.
constexpr auto kSubscribeBound = std::chrono::seconds(5);

}  // namespace

// clean_session false with a fixed clientId: the broker keeps the subscription and queued QoS 1
// messages for this id across disconnects. last_ starts at construction, so waitQuiet() counts
// silence from then.
MqttSubscriber::MqttSubscriber(int port, const std::string& clientId, std::string topicFilter)
    : filter_(std::move(topicFilter)), last_(std::chrono::steady_clock::now()) {
  mosquitto_lib_init();
  client_ = mosquitto_new(clientId.c_str(), /*clean_session=*/false, this);
  if (client_ == nullptr) return;
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_subscribe_callback_set(client_, onSubscribe);
  mosquitto_message_callback_set(client_, onMessage);
  // Retries every second with no backoff, which makes a restarted broker reachable again quickly.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  // Connects inside the loop thread, which retries until the broker is there.
  if (mosquitto_connect_async(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most kSubscribeBound; the constructor returns either way.
  changed_.wait_for(lock, kSubscribeBound, [this] { return subscribed_; });
}

MqttSubscriber::~MqttSubscriber() {
  if (client_ == nullptr) return;
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, /*force=*/false);
  mosquitto_destroy(client_);
}

// Subscribes again after every successful connect, reconnects included.
void MqttSubscriber::onConnect(mosquitto* client, void* self, int rc) {
  if (rc != 0) return;
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  mosquitto_subscribe(client, nullptr, subscriber->filter_.c_str(), 1);
}

void MqttSubscriber::onSubscribe(mosquitto* /*client*/, void* self, int /*mid*/, int /*count*/,
                                 const int* /*granted*/) {
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  {
    const std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->subscribed_ = true;
  }
  subscriber->changed_.notify_all();
}

void MqttSubscriber::onMessage(mosquitto* /*client*/, void* self,
                               const mosquitto_message* message) {
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  {
    const std::lock_guard<std::mutex> lock(subscriber->mutex_);
    // Messages are kept in order of arrival.
    subscriber->messages_.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload),
                                     static_cast<std::size_t>(message->payloadlen))});
    // Each message restarts the quiet period that waitQuiet() waits for.
    subscriber->last_ = std::chrono::steady_clock::now();
  }
  subscriber->changed_.notify_all();
}

// `done` runs under mutex_ at the start and after each notify, so it must not call members that
// lock mutex_. True if it held before `timeout` ran out.
bool MqttSubscriber::waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

// E.g. quiet 200 ms, last message at t=0, now t=50: waits until t=200; a message at t=100 wakes it
// and moves the end to t=300. Returns at the deadline even if messages keep coming.
void MqttSubscriber::waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto quietEnd = last_ + quiet;
    if (std::chrono::steady_clock::now() >= quietEnd) return;
    changed_.wait_until(lock, std::min(quietEnd, deadline));
  }
}

// A copy taken under the lock, safe to use while messages keep arriving.
std::vector<ReceivedMessage> MqttSubscriber::messages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Exact topic match, in order of arrival.
std::vector<std::string> MqttSubscriber::payloads(const std::string& topic) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const ReceivedMessage& m : messages_)
    if (m.topic == topic) found.push_back(m.payload);
  return found;
}

}  // namespace sensornet::testing
