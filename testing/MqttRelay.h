// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_MQTTRELAY_H_
#define SENSORNET_TESTING_MQTTRELAY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sensornet::testing {

// What the relay does to one chosen message instead of passing it on as it came.
enum class RelayAction {
  kDrop,       // not passed on
  kDuplicate,  // passed on twice
  kHoldBack,   // passed on after the next data record of the same node (out of order)
  kCorrupt,    // passed on with the byte in the middle of its payload changed
  kMove,       // passed on to another topic: its node level replaced by the rule's `level`
  kDelay,      // passed on the rule's `delay` after it came (what came after it is not held)
};

// Which message a rule takes: a data record or a notification, chosen by the (node, seq) its
// payload names, by its node alone (every seq), or by its index among the messages of its kind in
// order of arrival (0-based).
struct RelayRule {
  bool notification = false;
  std::uint32_t node = 0;  // with `seq`: N<node>; without `seq` or `index`: every one of N<node>
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> index;  // instead of node and seq
  RelayAction action = RelayAction::kDrop;
  std::string level;  // kMove: the topic level put in place of the node's (out/<level>/data)
  std::chrono::milliseconds delay{0};  // kDelay
};

// What the relay passed on.
struct RelayCounts {
  std::uint64_t records = 0;        // data records published, a duplicate counted twice
  std::uint64_t notifications = 0;  // the same for notifications
};

// A small loopback relay for tests: an MQTT client of 127.0.0.1:`port` that subscribes to
// `from`/# at QoS 1 and republishes each message at QoS 1 to the same topic under `to` (in/N1/data
// to out/N1/data), in order of arrival, except the messages its rules choose. A message is
// recognised as a notification by its topic's last level, "notification"; its node and seq are
// read from its payload ("node":"Nj" and "seq":i, as the feed writes both kinds).
// The constructor returns once the subscription is in place (ok()), or after a few seconds
// without (not ok()).
class MqttRelay {
 public:
  MqttRelay(int port, std::string from, std::string to, std::vector<RelayRule> rules);
  MqttRelay(const MqttRelay&) = delete;
  MqttRelay& operator=(const MqttRelay&) = delete;
  ~MqttRelay();

  bool ok() const { return subscribed_; }
  RelayCounts counts() const;

 private:
  struct Held {
    std::uint32_t node;
    std::string topic;
    std::string payload;
  };
  static void onConnect(mosquitto* client, void* self, int rc);
  static void onSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::string topic;
    std::string payload;
    bool notification;
  };
  void relay(const std::string& topic, std::string payload);
  void publish(const std::string& topic, const std::string& payload, bool notification);
  // The thread of kDelay: passes each delayed message on when it is due.
  void passDelayed();

  const std::string from_;
  const std::string to_;
  const std::vector<RelayRule> rules_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::uint64_t recordIndex_ = 0;
  std::uint64_t notificationIndex_ = 0;
  std::vector<Held> held_;
  std::deque<Delayed> delayed_;  // in order of due time (one delay per rule, in arrival order)
  bool ending_ = false;
  RelayCounts counts_;
  std::thread delayer_;  // only with a kDelay rule
};

// The (node, seq) a record or notification payload names: the number after "node":"N and the one
// after "seq":; none when either is missing.
struct PayloadId {
  std::uint32_t node = 0;
  std::uint64_t seq = 0;
};
std::optional<PayloadId> readPayloadId(const std::string& payload);

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_MQTTRELAY_H_
