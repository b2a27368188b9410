// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTPUBLISHER_H_
#define SENSORNET_FEED_MQTTPUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ClientSetup.h"
#include "DataSetQueue.h"
#include "MqttSettings.h"

struct mosquitto;
struct mqtt5__property;
using mosquitto_property = mqtt5__property;

namespace sensornet::feed {

// Publishes the feed's data sets to an MQTT broker with libmosquitto: each record of node j to
// "<prefix>/Nj/data", each match object to "<prefix>/<subscriber>/notification", at the
// settings' QoS, in order of the data sets.
//
// It speaks MQTT 5 unless settings.version says 3.1.1; a broker that answers MQTT 5 with
// "unsupported protocol version" is asked once more with 3.1.1, and a line on standard error
// says so. Under MQTT 5 the broker's CONNACK sets the window (its Receive Maximum), the highest
// QoS (its Maximum QoS: a --qos above it fails the connection) and the largest packet (its
// Maximum Packet Size: a message above it fails the run before it is sent), and every PUBACK,
// PUBREC and PUBCOMP carries a reason code: one of 0x80 or more is a message the broker refused,
// counted by reason (refusals()). MQTT 3.1.1 has no such codes, so a refused message there looks
// delivered; its window is settings.maxInflight. A broker that closes a 3.1.1 connection at the
// first QoS 2 messages without acknowledging any takes no QoS 2: that fails the run.
//
// After the first connection a thread of its own runs the client: it reads acknowledgements,
// and after a lost connection it retries 1 s later, then after 2, 4, 8, 16 and 30 s, and every
// 30 s from then on, without end; a broker that refuses a reconnection is named with its reason
// (once per reason in a row), and the retries go on. Data sets wait in a queue of
// `settings.queue` data sets while there is no connection, and are published in order after the
// reconnection; a full queue drops its oldest data set and says on standard error how many it
// has dropped so far (at most once a second, and once more at the reconnection). While
// connected, at most the window of QoS 1 or 2 messages is unacknowledged (kQos0Window QoS 0
// messages unwritten) at a time; beyond that publish() waits for acknowledgements, so memory
// stays bounded by the queue and that window.
//
// Lines on standard error start with "sensornet-feed: ". The password is never written anywhere.
// One thread calls connect(), publish(), drain() and disconnect(), in this order.
class MqttPublisher {
 public:
  // The most QoS 0 messages handed to the client and not yet written out; QoS 0 takes no part
  // in the broker's receive quota.
  static constexpr std::uint64_t kQos0Window = 256;

  // The messages the broker refused for one reason code (0x80 or more), under MQTT 5.
  struct Refusal {
    int reason = 0;
    std::uint64_t messages = 0;
  };

  // REQUIRES: the prefix and subscriber are valid topic text (topicTextError), settings.queue > 0.
  MqttPublisher(const mqtt::MqttSettings& settings, std::string_view subscriber);
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;
  // Disconnects if still connected, and ends the client's thread.
  ~MqttPublisher();

  // Makes the first connection and waits for the broker's answer. Returns none on success, else
  // one line (no newline) naming the broker and the reason: refused, unknown host, TLS failure,
  // bad login, a --qos above the broker's Maximum QoS. `password` (none: no password) is wiped in
  // place, in the caller's buffer, once the client holds its own copy, and left empty.
  std::optional<std::string> connect(std::optional<std::string>& password);

  // Queues data set `seq` of node `node` (`match` empty when it does not match) and publishes what
  // the connection allows. While the window is full it waits, until acknowledgements come or a stop
  // is requested (StopSignal). After failure() it does nothing. REQUIRES: connect() succeeded.
  void publish(std::uint32_t node, std::uint64_t seq, std::string_view record,
               std::string_view match);

  // Waits until every message is acknowledged (QoS 1, 2) or written (QoS 0), or `timeout` has
  // passed; reconnects meanwhile as always. Returns the number of messages still not
  // acknowledged, queued ones included: 0 on success. A stop request does not shorten it; a
  // failure() ends it at once.
  std::uint64_t drain(std::chrono::milliseconds timeout);

  // Ends the client's thread and disconnects cleanly.
  void disconnect();

  // The data sets dropped so far.
  std::uint64_t dropped() const;

  // A progress line's counts, read at once.
  struct Counts {
    std::uint64_t acknowledged = 0;  // as acknowledgedDataSets()
    std::uint64_t inFlight = 0;      // messages handed to the client, not yet acknowledged
    std::uint64_t queued = 0;        // data sets waiting in the queue
    std::uint64_t dropped = 0;
    bool connected = false;
  };
  Counts counts() const;

  // The QoS 0 messages handed to the client and lost with a connection before they were written.
  std::uint64_t lostMessages() const;

  // The messages handed to the client so far, and the data sets whose record the broker has
  // acknowledged without refusal (QoS 1, 2) or the client has written (QoS 0).
  std::uint64_t handedOver() const;
  std::uint64_t acknowledgedDataSets() const;

  // The refused messages by reason, in order of the reason code; empty under MQTT 3.1.1.
  std::vector<Refusal> refusals() const;

  // Why the client refused a message for a reason other than a lost connection (one line, no
  // newline, naming the topic and the broker), else none. Such a refusal is final: it requests a
  // stop (StopSignal), and nothing is published after it.
  std::optional<std::string> failure() const;

 private:
  static void onConnect(mosquitto* client, void* self, int rc, int flags,
                        const mosquitto_property* properties);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onPublish(mosquitto* client, void* self, int mid, int reason,
                        const mosquitto_property* properties);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  void run();
  // Hands queued messages to the client while connected and the window allows.
  // REQUIRES: mutex_ held.
  void pump();
  void lost(const std::string& reason);
  // The bookkeeping of an accepted connection: the limits of its CONNACK. REQUIRES: mutex_ held.
  void connected(const mosquitto_property* properties);
  // The bookkeeping of a connection gone. REQUIRES: mutex_ held.
  void connectionLost();
  // Opens a connection and waits for the broker's answer (in connack_); none, or why no answer
  // came.
  std::optional<std::string> awaitConnack();
  // Why the client's call failed with `rc`, in words: the system's, the TLS library's.
  std::string failureReason(int rc);
  // The broker's answer `rc` in words, for the protocol in use.
  std::string connackText(int rc) const { return mqtt::connackText(rc, version_); }
  // Sends a DISCONNECT on a connection no thread runs yet.
  void closeFirstConnection();
  // The size of the PUBLISH packet carrying `payload` to `topic`. REQUIRES: mutex_ held.
  std::uint64_t packetSize(const std::string& topic, std::size_t payload) const;
  void reportDrops();                    // REQUIRES: mutex_ held.
  std::uint64_t unacknowledged() const;  // REQUIRES: mutex_ held.

  const mqtt::MqttSettings settings_;
  std::string dataTopic_;  // "<prefix>/Nj/data" of the data set pump() hands over, reused
  const std::string notificationTopic_;
  mosquitto* client_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DataSetQueue queue_;
  mqtt::MqttVersion version_;    // the protocol in use
  std::uint64_t window_ = 0;     // see the class comment; set by each CONNACK
  int maxQos_ = 2;               // the broker's Maximum QoS
  std::uint32_t maxPacket_ = 0;  // the broker's Maximum Packet Size, 0: no limit
  std::uint64_t inFlight_ = 0;
  std::uint64_t handedOver_ = 0;
  std::uint64_t acknowledgedDataSets_ = 0;
  bool anyAcknowledged_ = false;  // a QoS 1 or 2 message was acknowledged, on any connection
  std::map<int, std::uint64_t> refusals_;
  // For each packet identifier, whether its message is a record (else a match object).
  std::vector<bool> recordMid_ = std::vector<bool>(65536);
  std::string refusedReconnection_;  // the reason last reported for a refused reconnection
  std::uint64_t lostMessages_ = 0;   // QoS 0 messages in flight when a connection was lost
  std::string failure_;              // see failure()
  bool connected_ = false;           // the broker has accepted the connection and it has not broken
  bool answered_ = false;            // the broker has answered the first connection
  int connack_ = 0;                  // its answer
  int lastRefusal_ = 0;              // the broker's last answer to a connection, if a refusal
  bool accepted_ = false;            // the broker has accepted a connection
  bool stopping_ = false;
  std::uint64_t reportedDrops_ = 0;  // the count the last line about drops gave
  std::chrono::steady_clock::time_point nextDropLine_;
  mqtt::ConnectionDiagnosis diagnosis_;  // the client's last error: the reason of a TLS failure
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTPUBLISHER_H_
