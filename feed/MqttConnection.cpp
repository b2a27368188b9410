// SPDX-License-Identifier: MIT
#include "feed/MqttConnection.h"

#include <algorithm>
#include <utility>

#include "mqtt/Backoff.h"

namespace sensornet::feed {

// The index counts from 0: index 2 of 200 gives "connection 3 of 200"; a run of one connection
// always gets "the connection".
std::string connectionName(std::uint32_t index, std::uint32_t connections) {
  if (connections == 1) return "the connection";
  return "connection " + std::to_string(index + 1) + " of " + std::to_string(connections);
}

// size_ counts every slot from head_ to the newest entry, taken ones still in the middle included,
// so the ring grows when those slots fill even if live_ is smaller.
void InFlight::push(int mid, bool record) {
  if (size_ == ring_.size()) grow();
  ring_[(head_ + size_) % ring_.size()] = Entry{mid, record, false};
  ++size_;
  ++live_;
}

// Searches from the oldest entry. An unknown or already-taken mid gives -1. A taken entry leaves
// the ring only once every older one is taken, which is why the loop below pops done entries from
// the head.
int InFlight::take(int mid) {
  for (std::size_t i = 0; i < size_; ++i) {
    Entry& e = ring_[(head_ + i) % ring_.size()];
    if (e.done || e.mid != mid) continue;
    e.done = true;
    --live_;
    while (size_ > 0 && ring_[head_].done) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
    return e.record ? 1 : 0;
  }
  return -1;
}

// Starts at 16 slots, then doubles. It copies the entries oldest first, so the head moves to 0.
void InFlight::grow() {
  std::vector<Entry> bigger(std::max<std::size_t>(16, ring_.size() * 2));
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
  ring_.swap(bigger);
  head_ = 0;
}

// For a 10-byte topic, a 100-byte payload, QoS 1 under MQTT 5, the remaining length is
// 2+10+2+1+100 = 115, which needs 1 length byte, so the packet is 117 bytes.
std::uint64_t publishPacketSize(std::size_t topic, std::size_t payload, int qos,
                                mqtt::MqttVersion version) {
  const std::uint64_t remaining =
      2 + topic + (qos > 0 ? 2 : 0) + (version == mqtt::MqttVersion::k5 ? 1 : 0) + payload;
  const std::uint64_t lengthBytes = remaining < 128       ? 1
                                    : remaining < 16384   ? 2
                                    : remaining < 2097152 ? 3
                                                          : 4;
  return 1 + lengthBytes + remaining;
}

void MqttConnection::attempting(Clock::time_point now) {
  state_ = State::kConnecting;
  attempted_ = true;
  attemptStart_ = now;
  refusal_ = 0;
}

bool MqttConnection::overdue(Clock::time_point now, Clock::duration bound) const {
  return state_ == State::kConnecting && now - attemptStart_ > bound;
}

MqttConnection::Acceptance MqttConnection::accept(const ConnackLimits& limits,
                                                  mqtt::MqttVersion version) {
  Acceptance result;
  refusal_ = 0;
  state_ = State::kUp;
  retries_ = 0;
  maxQos_ = limits.maxQos;
  maxPacket_ = limits.maxPacket;
  // At QoS 0 the window is kQos0Window whatever the broker's receive maximum.
  if (qos_ == 0) {
    window_ = kQos0Window;
  } else if (version == mqtt::MqttVersion::k5) {
    window_ = limits.receiveMaximum;  // never 0: the library refuses a CONNACK that says 0
  } else {
    window_ = maxInflight_;
  }
  // A broker restarted with a lower Maximum QoS takes no more of this run; the first connection's
  // first answer is judged by MqttPublisher::connect().
  result.qosTooLow = qos_ > maxQos_ && (accepted_ || index_ > 0);
  result.again = accepted_;
  accepted_ = true;
  result.reconnected = lost_;
  lost_ = false;
  // After a loss and reconnection, a refusal with the same reason as before is named again.
  if (result.reconnected) refusedReconnection_.clear();
  return result;
}

int MqttConnection::takeRefusal() { return std::exchange(refusal_, 0); }

MqttConnection::Loss MqttConnection::lose() {
  Loss loss;
  if (state_ == State::kUp) {
    loss.wasUp = true;
    lost_ = true;
    unreportedLoss_ = true;
  }
  state_ = State::kBackingOff;
  // QoS 1 and 2 entries stay, so acknowledgements after the reconnection still find them.
  if (qos_ == 0) {
    loss.lostQos0 = inFlight_.size();
    inFlight_.clear();
  }
  return loss;
}

bool MqttConnection::takeUnreportedLoss() { return std::exchange(unreportedLoss_, false); }

std::chrono::milliseconds MqttConnection::nextDelay(double draw) {
  // The step doubles after every attempt; an accepted connection sets it back to the first.
  return mqtt::backoffDelay(retries_++, draw);
}

bool MqttConnection::newRefusal(const std::string& reason) {
  if (reason == refusedReconnection_) return false;
  refusedReconnection_ = reason;
  return true;
}

}  // namespace sensornet::feed
