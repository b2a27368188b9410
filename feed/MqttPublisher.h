// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_MQTTPUBLISHER_H_
#define SENSORNET_FEED_MQTTPUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "feed/DataSetQueue.h"
#include "mqtt/ClientSetup.h"
#include "mqtt/MqttSettings.h"

struct mosquitto;
struct mqtt5__property;
using mosquitto_property = mqtt5__property;

namespace sensornet::feed {

// How the publisher spreads the feed over its connections.
struct ConnectionPlan {
  // The MQTT clients, each with its own connection: 1 to the number of nodes.
  std::uint32_t connections = 1;
  // New connections a second at the start, after the first.
  double connectRate = 200;
};

// Publishes the feed's data sets to an MQTT broker with libmosquitto over plan.connections
// connections: each record of node j to "<prefix>/Nj/data", each match object to
// "<prefix>/<subscriber>/notification", at the settings' QoS, in order of the data sets of each
// connection. Connection k (from 1) has the client ID "<client-id>-<k>"; a single connection
// keeps the client ID itself.
//
// It speaks MQTT 5 unless settings.version says 3.1.1; a broker that answers MQTT 5 with
// "unsupported protocol version", or closes the first connection to its MQTT 5 CONNECT without
// any CONNACK, is asked once more with 3.1.1, and a line on standard error says so (the first
// connection decides for all). Under MQTT 5 each connection's CONNACK sets its
// own window (the broker's Receive Maximum), the highest QoS (its Maximum QoS: a --qos above it
// fails the run) and the largest packet (its Maximum Packet Size: a message above it fails the
// run before it is sent), and every PUBACK, PUBREC and PUBCOMP carries a reason code: one of 0x80
// or more is a message the broker refused, counted by reason over all connections (refusals()).
// MQTT 3.1.1 has no such codes, so a refused message there looks delivered; its window is
// settings.maxInflight. A broker that closes a 3.1.1 connection at the first QoS 2 messages
// without acknowledging any takes no QoS 2: that fails the run.
//
// makeClients() makes the clients, connect() makes the first connection and waits for the
// broker's answer. Then one thread of
// this object runs every connection with libmosquitto's socket interface under epoll, never a
// thread per client: it opens the other connections at plan.connectRate a second, reads
// acknowledgements, hands queued messages to the clients, and wakes on the sockets, on an
// eventfd that publish() writes to, and at its own deadlines (keep-alive, reconnections). A
// connection whose first attempt the broker refuses (a CONNACK with a reason) fails the run; one
// that cannot reach the broker yet retries as after a loss. After a lost connection each client
// retries on its own: after a random delay from half to all of a step of 1 s, then 2, 4, 8, 16
// and 30 s, and 30 s from then on (mqtt::backoffDelay), without end, so that many clients do not
// come back in one instant; a broker that refuses a reconnection is named with its reason (once per
// reason in a row), and the retries go on.
//
// Each connection's data sets wait in a queue of its own of settings.queue data sets while it
// has no connection, and are published in order after the reconnection; all queues together hold
// at most kQueueBytes bytes of data sets (a QueueBudget). A full queue drops its oldest data set
// (see DataSetQueue) and says on standard error how many have been dropped so far over all
// connections (at most once a second, and once more at a reconnection). While a connection is up,
// at most its window of QoS 1 or 2 messages is unacknowledged (kQos0Window QoS 0 messages
// unwritten) at a time; beyond that its queue fills, and publish() waits once it is full, so
// memory stays bounded by the queues and the windows.
//
// Lines on standard error start with "sensornet-feed: " and are written outside the lock. The
// password is never written anywhere. One thread calls makeClients(), connect(), publish(), drain()
// and disconnect(), in this order; the counts may be read from any thread.
class MqttPublisher {
 public:
  // The most QoS 0 messages handed to a client and not yet written out; QoS 0 takes no part
  // in the broker's receive quota.
  static constexpr std::uint64_t kQos0Window = 256;

  // The messages the broker refused for one reason code (0x80 or more), under MQTT 5.
  struct Refusal {
    int reason = 0;
    std::uint64_t messages = 0;
  };

  // A failure of the run (failure()) requests a stop on `stop`, which the feed loop watches.
  // REQUIRES: the prefix and subscriber are valid topic text (topicTextError), settings.queue > 0,
  // plan.connections >= 1, plan.connectRate > 0.
  MqttPublisher(const mqtt::MqttSettings& settings, std::string_view subscriber,
                ConnectionPlan plan, std::stop_source stop);
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;
  // Disconnects if still connected, and ends the event loop's thread.
  ~MqttPublisher();

  // Makes a client for each connection, with the login and TLS settings, without connecting.
  // Returns none on success, else one line (no newline) naming the broker and the reason.
  // `password` (none: no password) is wiped in place, in the caller's buffer, once every client
  // holds its own copy, and left empty. Called while the process runs no other thread, each
  // client takes one open file once connected (its socket); called later, three (see the
  // sources). The limit --connections is checked against assumes the first.
  std::optional<std::string> makeClients(std::optional<std::string>& password);

  // Makes the first connection and waits for the broker's answer, then starts the event loop,
  // which opens the others. Returns none on success, else one line (no newline) naming the broker
  // and the reason: refused, unknown host, TLS failure, bad login, a --qos above the broker's
  // Maximum QoS, no eventfd or epoll. REQUIRES: makeClients() succeeded.
  std::optional<std::string> connect();

  // Queues data set `seq` of node `node` (`match` empty when it does not match) for connection
  // `connection` (0 to plan.connections - 1) and wakes the event loop. While that connection is
  // up and its queue full it waits, until the queue has room, the run fails, or `stop` is
  // requested. After failure() it does nothing. REQUIRES: connect() succeeded.
  void publish(std::uint32_t connection, std::uint32_t node, std::uint64_t seq,
               std::string_view record, std::string_view match, const std::stop_token& stop);

  // Waits until every message is acknowledged (QoS 1, 2) or written (QoS 0) and every connection
  // has come up or failed its first attempt (see neverUp()), or `timeout` has passed, or `cut` is
  // requested; reconnects meanwhile as always. Returns the number of messages
  // still not acknowledged, queued ones included: 0 on success. The stop of the feed does not
  // shorten it; `cut` and a failure() end it at once.
  std::uint64_t drain(std::chrono::milliseconds timeout, const std::stop_token& cut = {});

  // Disconnects every connection cleanly (within a bound), and ends the event loop's thread.
  void disconnect();

  // The data sets dropped so far.
  std::uint64_t dropped() const;

  // A progress line's counts, read at once.
  struct Counts {
    std::uint64_t acknowledged = 0;  // as acknowledgedDataSets()
    std::uint64_t inFlight = 0;      // messages handed to the clients, not yet acknowledged
    std::uint64_t queued = 0;        // data sets waiting in the queues
    std::uint64_t dropped = 0;
    std::uint32_t up = 0;  // connections the broker has accepted and that have not broken
    std::uint32_t total = 0;
  };
  Counts counts() const;

  // The QoS 0 messages handed to a client and lost with a connection before they were written.
  std::uint64_t lostMessages() const;

  // The messages handed to the clients so far, and the data sets whose record the broker has
  // acknowledged without refusal (QoS 1, 2) or the client has written (QoS 0).
  std::uint64_t handedOver() const;
  std::uint64_t acknowledgedDataSets() const;

  // The refused messages by reason, in order of the reason code; empty under MQTT 3.1.1.
  std::vector<Refusal> refusals() const;

  // The connections the broker never accepted, one line (no newline) for each run of them in a
  // row with the same cause: "connections 3-10 of 10 never came up at the broker H:P: no answer
  // to CONNECT within 2.0 s" (an attempt under way, by the shortest wait of the run; 10 s when
  // the last attempt gave up), "...: the connection ended before any answer to CONNECT (The
  // connection was lost.)", "...: refused: <reason>", "...: not opened before the run ended";
  // empty when every connection came up once.
  std::vector<std::string> neverUp() const;

  // Why the run failed after the start (one line, no newline, naming the broker): a message the
  // client refused for a reason other than a lost connection, a message above the Maximum Packet
  // Size, a lower Maximum QoS after a reconnection, a broker without QoS 2, a later connection the
  // broker refused; else none. Such a failure is final: it requests the stop, and nothing is
  // published after it.
  std::optional<std::string> failure() const;

 private:
  struct Connection;
  using Lines = std::vector<std::string>;

  static void onConnect(mosquitto* client, void* self, int rc, int flags,
                        const mosquitto_property* properties);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onPublish(mosquitto* client, void* self, int mid, int reason,
                        const mosquitto_property* properties);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  // The event loop's thread.
  void run();
  // One round of the loop after epoll_wait: `ready` sockets, due connections, keep-alive.
  // REQUIRES: mutex_ held.
  void serve(const std::vector<std::pair<Connection*, std::uint32_t>>& ready);
  // Hands the connection's queued messages to its client while it is up and its window allows.
  // REQUIRES: mutex_ held.
  void pump(Connection& c);
  // Starts a connection attempt of `c` without blocking (its first, or a reconnection).
  // REQUIRES: mutex_ held.
  void attempt(Connection& c);
  // The connection of `c` broke (or an attempt failed) with `rc`: bookkeeping, a line, and the
  // next attempt scheduled. REQUIRES: mutex_ held.
  void broken(Connection& c, int rc);
  // Schedules the next attempt of `c` after a jittered delay of its step. REQUIRES: mutex_ held.
  void scheduleRetry(Connection& c);
  // Puts the socket of `c` under epoll as it stands now: added, removed, watched for writing
  // when the client has something to write. REQUIRES: mutex_ held.
  void watch(Connection& c);
  // The bookkeeping of an accepted connection: the limits of its CONNACK. REQUIRES: mutex_ held.
  void connected(Connection& c, const mosquitto_property* properties);
  // The bookkeeping of a connection gone. REQUIRES: mutex_ held.
  void connectionLost(Connection& c);
  // Fails the run with `why`, once: requests the stop. REQUIRES: mutex_ held.
  void fail(std::string why);
  // Opens the first connection and waits for the broker's answer (in connack_); none, or why no
  // answer came. REQUIRES: mutex_ held by `lock`, no event loop yet.
  std::optional<std::string> awaitConnack(std::unique_lock<std::mutex>& lock);
  // Sends a DISCONNECT on the first connection before the event loop runs.
  void closeFirstConnection(std::unique_lock<std::mutex>& lock);
  // Why a client's call failed with `rc`, in words: the system's, the TLS library's.
  // REQUIRES: mutex_ held, errno as the call left it.
  std::string failureReason(int rc) const { return diagnosis_.failureReason(rc, settings_); }
  // The broker's answer `rc` in words, for the protocol in use.
  std::string connackText(int rc) const { return mqtt::connackText(rc, version_); }
  // "the connection" or "connection 3 of 200", for lines. REQUIRES: mutex_ held.
  std::string connectionName(const Connection& c) const;
  // The size of the PUBLISH packet carrying `payload` to `topic`. REQUIRES: mutex_ held.
  std::uint64_t packetSize(const std::string& topic, std::size_t payload) const;
  void reportDrops(const Connection& c);  // REQUIRES: mutex_ held.
  std::uint64_t unacknowledged() const;   // REQUIRES: mutex_ held.
  // Every connection came up once or failed its first attempt. REQUIRES: mutex_ held.
  bool settled() const;
  std::uint64_t droppedLocked() const;  // REQUIRES: mutex_ held.
  // Wakes the event loop.
  void wake() const;

  const mqtt::MqttSettings settings_;
  const ConnectionPlan plan_;
  std::stop_source stop_;
  std::string dataTopic_;  // "<prefix>/Nj/data" of the data set pump() hands over, reused
  const std::string notificationTopic_;
  int epoll_ = -1;
  int wake_ = -1;  // the eventfd
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  QueueBudget budget_;
  std::vector<std::unique_ptr<Connection>> connections_;
  // Connections whose queue got a data set since the event loop looked.
  std::vector<std::uint32_t> fresh_;
  // Connections waiting for their next attempt, the soonest first.
  using Due = std::pair<std::chrono::steady_clock::time_point, std::uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::minstd_rand jitter_;
  Lines lines_;                // lines for standard error, written after the lock is released
  mqtt::MqttVersion version_;  // the protocol in use
  std::uint32_t up_ = 0;       // connections up
  std::uint64_t handedOver_ = 0;
  std::uint64_t acknowledgedDataSets_ = 0;
  bool anyAcknowledged_ = false;  // a QoS 1 or 2 message was acknowledged, on any connection
  std::map<int, std::uint64_t> refusals_;
  std::uint64_t lostMessages_ = 0;   // QoS 0 messages in flight when a connection was lost
  std::string failure_;              // see failure()
  bool answered_ = false;            // the broker has answered the first connection
  int connack_ = 0;                  // its answer
  bool closedUnanswered_ = false;    // the broker closed the first connection unanswered
  bool stopping_ = false;            // disconnect() is under way
  std::uint64_t reportedDrops_ = 0;  // the count the last line about drops gave
  std::chrono::steady_clock::time_point nextDropLine_;
  mqtt::ConnectionDiagnosis diagnosis_;  // the clients' last error: the reason of a TLS failure
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTPUBLISHER_H_
