// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTCONNECTION_H_
#define SENSORNET_FEED_MQTTCONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/MqttSettings.h"

namespace sensornet::feed {

// The messages a connection has handed to its client, in that order, until acknowledged (QoS 1,
// 2) or written (QoS 0): acknowledgements come mostly in order, so finding one is mostly a look
// at the oldest. Not synchronised: the event loop's thread alone uses it.
class InFlight {
 public:
  std::uint64_t size() const { return live_; }
  // Adds message `mid`, a record or (record false) a match object.
  void push(int mid, bool record);
  // Takes the message `mid`: 1 for a record, 0 for a match object, -1 for none in flight.
  int take(int mid);
  void clear() { head_ = size_ = live_ = 0; }

 private:
  struct Entry {
    int mid = 0;
    bool record = false;
    bool done = false;
  };
  void grow();

  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;  // entries from head_, taken ones among them
  std::uint64_t live_ = 0;
};

// "the connection" of a run of one, else "connection 3 of 200" (index 2), for lines.
std::string connectionName(std::uint32_t index, std::uint32_t connections);

// What a CONNACK says of the broker's limits; what MQTT 5 assumes of a CONNACK without the
// property (MQTT 3.1.1 has no properties).
struct ConnackLimits {
  std::uint16_t receiveMaximum = 65535;
  int maxQos = 2;
  std::uint32_t maxPacket = 0;  // the Maximum Packet Size, 0: no limit
};

// The size of the PUBLISH packet carrying `payload` bytes to a topic of `topic` bytes: the topic
// with its 2-byte length, the 2-byte packet identifier at QoS 1 and 2, under MQTT 5 the 1-byte
// length of no properties, the payload; before them the 1-byte packet type and the remaining
// length in 1 to 4 bytes of 7 bits each.
std::uint64_t publishPacketSize(std::size_t topic, std::size_t payload, int qos,
                                mqtt::MqttVersion version);

// One client's connection as the event loop sees it, without the client: its state (idle until
// its first attempt is due, connecting, up, backing off until its next attempt), its window of
// messages handed over and not yet acknowledged, and the limits of its last CONNACK. Pure logic:
// the loop does the I/O and tells it what happened; each call returns what the loop must do or
// say. Not synchronised: the event loop's thread alone calls it (the first connection's attempt
// runs in the thread that calls MqttPublisher::connect(), before the loop starts).
class MqttConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // The most QoS 0 messages handed to a client and not yet written out; QoS 0 takes no part
  // in the broker's receive quota.
  static constexpr std::uint64_t kQos0Window = 256;
  enum class State { kIdle, kConnecting, kUp, kBackingOff };

  // What an accepted CONNACK means to the run.
  struct Acceptance {
    bool reconnected = false;  // it was up once, broke, and is back: the loop says so
    bool again = false;        // the broker had accepted it before
    // The broker takes a lower QoS than --qos on a connection other than the first's first
    // answer (which MqttPublisher::connect() judges): the run fails.
    bool qosTooLow = false;
  };
  // What the end of a connection or of an attempt means.
  struct Loss {
    bool wasUp = false;          // it had been up: one connection fewer, and a "lost" line
    std::uint64_t lostQos0 = 0;  // QoS 0 messages handed over and never written
  };

  // `index` is k - 1 of connection k; `qos` the run's --qos, `maxInflight` the window under MQTT
  // 3.1.1.
  MqttConnection(std::uint32_t index, int qos, std::uint64_t maxInflight)
      : index_(index), qos_(qos), maxInflight_(maxInflight) {}

  std::uint32_t index() const { return index_; }
  State state() const { return state_; }
  bool up() const { return state_ == State::kUp; }
  // A connection was opened once: the next one is a reconnection.
  bool attempted() const { return attempted_; }
  // The broker has accepted it once.
  bool accepted() const { return accepted_; }

  // Its attempt starts at `now`: connecting, from any state but up.
  void attempting(Clock::time_point now);
  // Whether an attempt under way has waited longer than `bound` for its CONNACK at `now`.
  bool overdue(Clock::time_point now, Clock::duration bound) const;
  // How long the attempt under way has waited at `now`. REQUIRES: state() == kConnecting.
  Clock::duration waited(Clock::time_point now) const { return now - attemptStart_; }

  // The broker accepted it with `limits` under `version`: up, its back-off back to its first step,
  // the window and limits of this CONNACK.
  Acceptance accept(const ConnackLimits& limits, mqtt::MqttVersion version);
  // The broker answered with the refusal `rc` (not 0); the loss that follows closes it.
  void refuse(int rc) { refusal_ = rc; }
  // The refusal the broker answered the attempt with, 0: none.
  int refusal() const { return refusal_; }
  // The same, forgotten: the next attempt starts without one.
  int takeRefusal();

  // The connection, or its attempt, ended: backing off. QoS 0 messages not yet written are gone
  // with it; QoS 1 and 2 ones stay with the client, which sends them again after the
  // reconnection.
  Loss lose();
  // Whether a loss since the last call broke an up connection, which the loop has not said yet
  // (the client may report the loss in a callback before its call returns the failure).
  bool takeUnreportedLoss();

  // The delay before its next attempt, by `draw` from [0, 1]: mqtt::backoffDelay of the attempts
  // since the broker last accepted it; the step doubles with every call.
  std::chrono::milliseconds nextDelay(double draw);

  // Whether its window takes another message: up and fewer than the window in flight.
  bool canSend() const { return up() && inFlight_.size() < window_; }
  // Whether the CONNACK's Maximum Packet Size takes a packet of `packet` bytes.
  bool fits(std::uint64_t packet) const { return maxPacket_ == 0 || packet <= maxPacket_; }
  std::uint32_t maxPacket() const { return maxPacket_; }
  int maxQos() const { return maxQos_; }
  std::uint64_t window() const { return window_; }

  // A message handed to the client (`record` false: a match object).
  void handedOver(int mid, bool record) { inFlight_.push(mid, record); }
  // The client acknowledged (QoS 1, 2) or wrote (QoS 0) `mid`: as InFlight::take.
  int acknowledged(int mid) { return inFlight_.take(mid); }
  std::uint64_t inFlight() const { return inFlight_.size(); }

  // Why the last attempt failed while the broker has never accepted it; empty: none failed.
  const std::string& neverUp() const { return neverUp_; }
  void setNeverUp(std::string why) { neverUp_ = std::move(why); }
  // Whether `reason` differs from the refusal of a reconnection last named, and remembers it:
  // a refusal is named once for each reason in a row.
  bool newRefusal(const std::string& reason);

 private:
  const std::uint32_t index_;
  const int qos_;
  const std::uint64_t maxInflight_;
  State state_ = State::kIdle;
  bool attempted_ = false;
  bool accepted_ = false;
  bool lost_ = false;  // it was up and broke; not yet back
  bool unreportedLoss_ = false;
  Clock::time_point attemptStart_;
  unsigned retries_ = 0;  // attempts since the broker last accepted it, for the back-off
  InFlight inFlight_;
  std::uint64_t window_ = 0;
  int maxQos_ = 2;
  std::uint32_t maxPacket_ = 0;
  int refusal_ = 0;
  std::string refusedReconnection_;
  std::string neverUp_;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTCONNECTION_H_
