#ifndef SENSORNET_FEED_MQTTPUBLISHER_H_
#define SENSORNET_FEED_MQTTPUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "DataSetQueue.h"
#include "MqttSettings.h"

struct mosquitto;

namespace sensornet::feed {

// Publishes the feed's data sets to an MQTT broker with libmosquitto: each record to
// "<prefix>/N1/data", each match object to "<prefix>/<subscriber>/notification", at the
// settings' QoS, in order of the data sets.
//
// After the first connection a thread of its own runs the client: it reads acknowledgements,
// and after a lost connection it retries 1 s later, then after 2, 4, 8, 16 and 30 s, and every
// 30 s from then on, without end. Data sets wait in a queue of `settings.queue` data sets while
// there is no connection, and are published in order after the reconnection; a full queue drops
// its oldest data set and says on standard error how many it has dropped so far (at most once a
// second, and once more at the reconnection). While connected,
// at most kInFlight messages are unacknowledged at a time; beyond that publish() waits for
// acknowledgements, so memory stays bounded by the queue and that window.
//
// Lines on standard error start with "sensornet-feed: ". The password is never written anywhere.
// One thread calls connect(), publish(), drain() and disconnect(), in this order.
class MqttPublisher {
 public:
  // The most messages handed to the client and not yet acknowledged (QoS 1, 2) or written out
  // (QoS 0).
  static constexpr std::uint64_t kInFlight = 256;

  // REQUIRES: the prefix and subscriber are valid topic text (topicTextError), settings.queue > 0.
  MqttPublisher(const MqttSettings& settings, std::string_view subscriber);
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;
  // Disconnects if still connected, and ends the client's thread.
  ~MqttPublisher();

  // Makes the first connection and waits for the broker's answer. Returns none on success, else
  // one line (no newline) naming the broker and the reason: refused, unknown host, TLS failure,
  // bad login. `password` (none: no password) is wiped in place, in the caller's buffer, once the
  // client holds its own copy, and left empty.
  std::optional<std::string> connect(std::optional<std::string>& password);

  // Queues data set `seq` (`match` empty when it does not match) and publishes what the
  // connection allows. While the window of kInFlight is full it waits, until acknowledgements
  // come or a stop is requested (StopSignal). After failure() it does nothing.
  // REQUIRES: connect() succeeded.
  void publish(std::uint64_t seq, std::string_view record, std::string_view match);

  // Waits until every message is acknowledged (QoS 1, 2) or written (QoS 0), or `timeout` has
  // passed; reconnects meanwhile as always. Returns the number of messages still not
  // acknowledged, queued ones included: 0 on success. A stop request does not shorten it; a
  // failure() ends it at once.
  std::uint64_t drain(std::chrono::milliseconds timeout);

  // Ends the client's thread and disconnects cleanly.
  void disconnect();

  // The data sets dropped so far.
  std::uint64_t dropped() const;

  // The QoS 0 messages handed to the client and lost with a connection before they were written.
  std::uint64_t lostMessages() const;

  // Why the client refused a message for a reason other than a lost connection (one line, no
  // newline, naming the topic and the broker), else none. Such a refusal is final: it requests a
  // stop (StopSignal), and nothing is published after it.
  std::optional<std::string> failure() const;

 private:
  static void onConnect(mosquitto* client, void* self, int rc);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onPublish(mosquitto* client, void* self, int mid);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  void run();
  // Hands queued messages to the client while connected and the window allows.
  // REQUIRES: mutex_ held.
  void pump();
  void lost(const std::string& reason);
  // The bookkeeping of a connection gone. REQUIRES: mutex_ held.
  void connectionLost();
  void reportDrops();                    // REQUIRES: mutex_ held.
  std::uint64_t unacknowledged() const;  // REQUIRES: mutex_ held.

  const MqttSettings settings_;
  const std::string dataTopic_;
  const std::string notificationTopic_;
  mosquitto* client_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DataSetQueue queue_;
  std::uint64_t inFlight_ = 0;
  std::uint64_t lostMessages_ = 0;  // QoS 0 messages in flight when a connection was lost
  std::string failure_;             // see failure()
  bool connected_ = false;          // the broker has accepted the connection and it has not broken
  bool answered_ = false;           // the broker has answered the first connection
  int connack_ = 0;                 // its answer
  bool stopping_ = false;
  std::uint64_t reportedDrops_ = 0;  // the count the last line about drops gave
  std::chrono::steady_clock::time_point nextDropLine_;
  std::string lastError_;  // the client's last error log line: the reason of a TLS failure
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTPUBLISHER_H_
