// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_MQTTSUBSCRIPTION_H_
#define SENSORNET_CHECK_MQTTSUBSCRIPTION_H_

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/ClientSetup.h"
#include "mqtt/MqttSettings.h"

namespace sensornet::check {

// How long a persistent session (--session) outlives its connection at the broker under MQTT 5:
// a day, so that a checker restarted within it finds what was queued meanwhile.
inline constexpr std::uint32_t kSessionExpirySeconds = 86400;

// An MqttSubscription is the checker's client at a broker: it subscribes to P/+/data and
// P/+/notification at settings.qos and hands every message it receives, with the system clock's
// reading at its receipt, to a handler, on a thread of its own.
//
// The connection speaks MQTT 5, or 3.1.1 when asked, or after a broker refused MQTT 5 or closed
// the first connection to an MQTT 5 CONNECT unanswered (said once on standard error). With a
// session name the client ID is that name, the session is persistent (clean start off and a
// session expiry of kSessionExpirySeconds under MQTT 5, clean session off under 3.1.1), so the
// broker keeps the subscription and queues QoS 1 and 2 messages while the checker is away;
// without one, the session is clean. A connection lost after the start is reconnected after a
// random delay from half to all of 1, 2, 4 ... up to 30 s (mqtt::backoffDelay), each loss and
// reconnection a line on standard error; without a persistent session the subscription is made
// again on each reconnection. A subscription that may move on (`failover`) through a list of
// addresses reconnects to its address first and, after kAttemptsPerAddress attempts there that
// did not bring the connection back, to the next address of the list (after the last: the
// first), a line on standard error naming it; a session then lives on at the new address only if
// the brokers share sessions (a cluster), else the new broker starts one and the messages the old
// one queued stay there.
//
// Thread safety: start(), stop() and the destructor from one thread; the handler runs on the
// client's thread, one message at a time, in order of arrival; failure() from any thread.
class MqttSubscription {
 public:
  // The topic, the payload, the arrival, whether the broker sent it from its store of
  // retained messages (the retain flag of a message it forwards as it is published is off) and
  // the QoS it came at (the message's own: the lower of its publisher's and the subscription's).
  // The views are valid during the call only.
  using Handler =
      std::function<void(std::string_view topic, std::string_view payload,
                         std::chrono::system_clock::time_point arrival, bool retained, int qos)>;

  // Subscribes through address `address` of settings' list (settings.broker(address)); moves on
  // through the list after a loss that lasts when `failover`.
  // REQUIRES: settings.enabled(); address < settings.brokerCount(); `session` empty (no
  // persistent session) or a valid client ID.
  MqttSubscription(const mqtt::MqttSettings& settings, std::size_t address, bool failover,
                   std::string session, Handler handler);
  MqttSubscription(const MqttSubscription&) = delete;
  MqttSubscription& operator=(const MqttSubscription&) = delete;
  ~MqttSubscription();  // stops

  // Connects (within 10 s), subscribes and waits for the broker's SUBACK (within 10 s). A broker
  // that grants less than settings.qos on either filter is a failure: the counts of a QoS 0
  // subscription could not tell the broker's losses from the path's. Returns none, or the reason
  // as "cannot subscribe at the broker HOST:PORT: <why>" (one line, no newline). `password` (none:
  // no password) is wiped in place whatever the outcome. REQUIRES: called once.
  std::optional<std::string> start(std::optional<std::string>& password);

  // Disconnects (cleanly, within 2 s, or at once when `cut` is or gets requested: the second
  // signal) and ends the thread; no handler call after it returns.
  void stop(const std::stop_token& cut = {});

  // What ended the subscription for good after the start (a broker that lowered the granted
  // QoS on a resubscription); none while it runs.
  std::optional<std::string> failure() const;

  // The version spoken: settings.version, or 3.1.1 after the fallback.
  mqtt::MqttVersion version() const;

  // "host:port" of the address subscribed through now.
  std::string brokerName() const;

  // The attempts at one address after a loss before a `failover` subscription moves on: with the
  // back-off's 1, 2 and 4 s steps, 3.5 to 7 s of a broker away.
  static constexpr unsigned kAttemptsPerAddress = 3;

 private:
  static void onConnect(mosquitto* client, void* self, int rc, int flags,
                        const mosquitto_property* properties);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  // Connects (or connects again) with the session's properties. Returns libmosquitto's code.
  int connectOnce();
  // Waits for the CONNACK of the first connection. Returns none, or the reason.
  std::optional<std::string> awaitConnack();
  // Sends the SUBSCRIBE for both filters. REQUIRES: mutex_ held; connected.
  int subscribe();
  std::string failureReason(int rc);
  // The loop of the client's thread: traffic, losses, reconnections with the jittered back-off.
  void run();

  // The settings with host and port those of the address subscribed through now (written by the
  // client's thread only, under mutex_, when it moves on).
  mqtt::MqttSettings settings_;
  const std::vector<mqtt::BrokerAddress> list_;  // every address, in order
  std::size_t address_;                          // settings_'s among them
  const bool failover_;
  const std::string session_;
  const Handler handler_;
  const std::string dataFilter_;
  const std::string notificationFilter_;
  mosquitto* client_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mqtt::MqttVersion version_;
  mqtt::ConnectionDiagnosis diagnosis_;
  bool answered_ = false;  // the first CONNACK came
  int connack_ = 0;        // its code
  bool connected_ = false;
  bool sessionPresent_ = false;
  // The first connection's wait for a CONNACK ended in a broker that closed it unanswered.
  bool closedUnanswered_ = false;
  int lastRefusal_ = 0;
  int subscribeMid_ = -1;  // the SUBSCRIBE awaiting its SUBACK
  bool subscribed_ = false;
  std::string grantFailure_;  // set by onSubscribe when the broker granted too little
  std::string failure_;       // after the start: what ended it
  bool stopping_ = false;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_MQTTSUBSCRIPTION_H_
