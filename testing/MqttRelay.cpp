// SPDX-License-Identifier: MIT
#include "testing/MqttRelay.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <utility>

namespace sensornet::testing {
namespace {

constexpr auto kSubscribeBound = std::chrono::seconds(5);

// Parses the decimal number right after the first occurrence of `key`; from_chars skips no
// whitespace and takes no '+'. E.g. key "seq": in {"node":"N7","seq":42} gives 42; "seq": x, or a
// value that overflows T, gives none.
template <typename T>
std::optional<T> numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  T value = 0;
  const char* begin = text.data() + at + key.size();
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

}  // namespace

// E.g. {"node":"N12","seq":5} gives {12, 5}; a node written without the N after the quote is not
// found.
std::optional<PayloadId> readPayloadId(const std::string& payload) {
  const auto node = numberAfter<std::uint32_t>(payload, R"("node":"N)");
  const auto seq = numberAfter<std::uint64_t>(payload, R"("seq":)");
  if (!node || !seq) return std::nullopt;
  return PayloadId{*node, *seq};
}

// Sets up the client with this object as its user data, starts the network loop thread, starts the
// delay thread only if a rule needs it, then waits for the subscription acknowledgement.
MqttRelay::MqttRelay(int port, std::string from, std::string to, std::vector<RelayRule> rules)
    : from_(std::move(from)), to_(std::move(to)), rules_(std::move(rules)) {
  mosquitto_lib_init();
  // A clean session, so no subscriptions or queued messages carry over from an earlier relay.
  client_ = mosquitto_new(nullptr, /*clean_session=*/true, this);
  if (client_ == nullptr) return;
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_subscribe_callback_set(client_, onSubscribe);
  mosquitto_message_callback_set(client_, onMessage);
  // Unbounded in flight: the relay must not be the path's bottleneck, nor reorder by its window.
  mosquitto_max_inflight_messages_set(client_, 0);
  // On failure subscribed_ stays false, so ok() is false; client_ is kept so the destructor still
  // destroys it.
  if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
    return;
  if (std::any_of(rules_.begin(), rules_.end(),
                  [](const RelayRule& r) { return r.action == RelayAction::kDelay; }))
    delayer_ = std::thread([this] { passDelayed(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most kSubscribeBound; ok() tells whether the subscription arrived in time.
  changed_.wait_for(lock, kSubscribeBound, [this] { return subscribed_; });
}

// The delay thread ends first; delayed messages not yet due are dropped. mosquitto_loop_stop
// without force waits for the loop thread to finish its disconnect.
MqttRelay::~MqttRelay() {
  if (delayer_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    delayer_.join();
  }
  if (client_ == nullptr) return;
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, /*force=*/false);
  mosquitto_destroy(client_);
}

RelayCounts MqttRelay::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// A nonzero rc is a refused connection; nothing is subscribed then.
void MqttRelay::onConnect(mosquitto* client, void* self, int rc) {
  if (rc != 0) return;
  auto* relay = static_cast<MqttRelay*>(self);
  mosquitto_subscribe(client, nullptr, (relay->from_ + "/#").c_str(), 1);
}

void MqttRelay::onSubscribe(mosquitto* /*client*/, void* self, int /*mid*/, int /*count*/,
                            const int* /*granted*/) {
  auto* relay = static_cast<MqttRelay*>(self);
  {
    const std::lock_guard<std::mutex> lock(relay->mutex_);
    relay->subscribed_ = true;
  }
  relay->changed_.notify_all();
}

// Runs on the network loop thread; a negative payload length is taken as empty.
void MqttRelay::onMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
  auto* relay = static_cast<MqttRelay*>(self);
  relay->relay(message->topic,
               std::string(static_cast<const char*>(message->payload),
                           static_cast<std::size_t>(std::max(message->payloadlen, 0))));
}

// Callers hold mutex_, which guards counts_; a count is added for each call made here.
void MqttRelay::publish(const std::string& topic, const std::string& payload, bool notification) {
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 1, false);
  ++(notification ? counts_.notifications : counts_.records);
}

// Holds mutex_ except while waiting, so relay() cannot change delayed_ under it; each notify from
// relay() or the destructor makes it recheck the head and ending_.
void MqttRelay::passDelayed() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (delayed_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = delayed_.front().due;
    // If relay() inserts an earlier message at the front, its notify wakes this wait and the new
    // head's due time is used.
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    const Delayed d = std::move(delayed_.front());
    delayed_.pop_front();
    publish(d.topic, d.payload, d.notification);
  }
}

// Runs entirely under mutex_, so the index counters, held_ and delayed_ change together with the
// delay thread's view.
void MqttRelay::relay(const std::string& topic, std::string payload) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // E.g. from "in", to "out": "in/N1/data" becomes "out/N1/data".
  const std::string out = to_ + topic.substr(from_.size());
  const bool notification = topic.ends_with("/notification");
  // Counts every arrival of its kind, even dropped or held ones, so `index` rules match arrival
  // order, not output order.
  const std::uint64_t index = notification ? notificationIndex_++ : recordIndex_++;
  const std::optional<PayloadId> id = readPayloadId(payload);
  std::optional<RelayAction> action;
  const RelayRule* rule = nullptr;
  for (const RelayRule& r : rules_) {
    if (r.notification != notification) continue;
    // An index rule matches by position only; otherwise the node must match, and the seq too when
    // the rule has one. The first matching rule wins.
    const bool chosen =
        r.index ? *r.index == index : id && id->node == r.node && (!r.seq || id->seq == *r.seq);
    if (chosen) {
      action = r.action;
      rule = &r;
      break;
    }
  }
  if (!action) {
    publish(out, payload, notification);
  } else {
    switch (*action) {
      case RelayAction::kDrop:
        break;
      case RelayAction::kDuplicate:
        publish(out, payload, notification);
        publish(out, payload, notification);
        break;
      case RelayAction::kHoldBack:
        // A payload without a node is held under node 0.
        held_.push_back({id ? id->node : 0, out, payload});
        return;  // not the next record of its node: it is held itself
      case RelayAction::kMove: {
        // to/<node level>/<last level>: the node level is the second of `out`.
        const std::size_t begin = to_.size() + 1;
        const std::size_t end = out.find('/', begin);
        publish(out.substr(0, begin) + rule->level + out.substr(end), payload, notification);
        break;
      }
      case RelayAction::kDelay: {
        // Kept in order of due time: behind every earlier one of no later due time.
        const Delayed d{std::chrono::steady_clock::now() + rule->delay, out, payload, notification};
        auto at = delayed_.end();
        while (at != delayed_.begin() && std::prev(at)->due > d.due) --at;
        delayed_.insert(at, d);
        changed_.notify_all();
        break;
      }
      case RelayAction::kCorrupt: {
        char& c = payload[payload.size() / 2];
        c = c == '0' ? '1' : '0';
        publish(out, payload, notification);
        break;
      }
    }
  }
  // A data record releases what was held back of its node, after itself.
  if (notification || !id) return;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->node == id->node) {
      // Whether each held message counts as a notification is read again from its topic.
      publish(it->topic, it->payload, it->topic.ends_with("/notification"));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sensornet::testing
