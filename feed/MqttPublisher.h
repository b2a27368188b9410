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
#include "feed/MqttConnection.h"
#include "feed/PublishHandOff.h"
#include "feed/SourceAddresses.h"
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
  // Connection k binds to sources.forConnection(k) before it connects; empty: no bind.
  SourceAddresses sources;
};

// The connections of `connections` that go to address `broker` of a list of `brokers`: those k
// (from 0) with k mod brokers == broker. REQUIRES: broker < brokers
inline std::uint32_t connectionsAt(std::uint32_t broker, std::uint32_t brokers,
                                   std::uint32_t connections) {
  return broker < connections ? (connections - broker + brokers - 1) / brokers : 0;
}

// Publishes the feed's data sets to an MQTT broker with libmosquitto over plan.connections
// connections, connection k (from 0) to address k mod A of the settings' list of A addresses
// (the first, which probes the protocol and the CONNACK's limits, to the first address), and
// back to that same address after a loss; from plan.sources.forConnection(k) when sources are
// given. Lines about a connection name its own address. Each record of node j to
// "<prefix>/Nj/data", each match object to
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
// broker's answer. Then one thread of this object, the event loop, runs every connection with
// libmosquitto's socket interface under epoll, never a thread per client: it opens the other
// connections at plan.connectRate a second at most (for at most kAttemptTime a round, so that a
// slow connect() does not hold up the reading of answers; with at most kConnectingAtOnce attempts
// waiting for their CONNACK, so that they fit the broker's accept queue), reads acknowledgements,
// hands queued messages to the clients and writes them out at once, and wakes on the sockets, on
// the hand-off's eventfd, and at its own deadlines (keep-alive, reconnections). A connection whose
// first attempt the broker refuses (a CONNACK with a reason) fails the run; one that cannot reach
// the broker yet retries as after a loss. After a lost connection each client retries on its own:
// after a random delay from half to all of a step of 1 s, then 2, 4, 8, 16 and 30 s, and 30 s from
// then on (mqtt::backoffDelay), without end, so that many clients do not come back in one
// instant; a broker that refuses a reconnection is named with its reason (once per reason in a
// row), and the retries go on.
//
// Threads: the event loop alone owns the clients, their connections (MqttConnection), the retry
// schedule and the counts; it never holds a lock that another thread takes across socket I/O. The
// feed's thread reaches it only through a PublishHandOff: each connection's queue of
// settings.queue data sets while it has no connection (published in order after the
// reconnection), all queues together within kQueueBytes bytes of data sets (a QueueBudget). A
// full queue drops its oldest data set (see DataSetQueue) and says on standard error how many
// have been dropped so far over all connections (at most once a second, and once more at a
// reconnection). While a connection is up, at most its window of QoS 1 or 2 messages is
// unacknowledged (kQos0Window QoS 0 messages unwritten) at a time; beyond that its queue fills,
// and publish() waits once it is full, so memory stays bounded by the queues and the windows. The
// loop takes the data sets queued since it last looked once a tick (kTakeTick; at once when a
// queue is full), so that the data sets of one tick cost one wake-up; while they keep coming it
// takes once a tick on its own, reading the acknowledgements of the tick in the same round (see
// run()). The counts the other threads read are a snapshot the loop publishes once a round.
//
// Lines on standard error start with "sensornet-feed: " and are written by the loop's thread
// outside every lock (or by the caller of connect() and disconnect()). The password is never
// written anywhere. One thread calls makeClients(), connect(), publish(), drain() and
// disconnect(), in this order; the counts may be read from any thread.
class MqttPublisher {
 public:
  static constexpr std::uint64_t kQos0Window = MqttConnection::kQos0Window;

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

  // The caller's thread, before connect(). Makes a client for each connection, with the login
  // and TLS settings, without connecting. Returns none on success, else one line (no newline)
  // naming the broker and the reason. `password` (none: no password) is wiped in place, in the
  // caller's buffer, once every client holds its own copy, and left empty. Called while the
  // process runs no other thread, each client takes one open file once connected (its socket);
  // called later, three (see the sources). The limit --connections is checked against assumes
  // the first.
  std::optional<std::string> makeClients(std::optional<std::string>& password);

  // The caller's thread. Makes the first connection and waits for the broker's answer, then
  // starts the event loop, which opens the others. Returns none on success, else one line (no
  // newline) naming the broker and the reason: refused, unknown host, TLS failure, bad login, a
  // --qos above the broker's Maximum QoS, no eventfd or epoll. REQUIRES: makeClients() succeeded.
  std::optional<std::string> connect();

  // The feed's thread. Queues data set `seq` of node `node` (`match` empty when it does not
  // match) for connection `connection` (0 to plan.connections - 1), taking the strings' bytes
  // (PublishHandOff::push: the caller gets other strings back). While that connection is up and
  // its queue full it waits, until the queue has room, the run fails, or `stop` is requested.
  // After failure() it does nothing. REQUIRES: connect() succeeded.
  void publish(std::uint32_t connection, std::uint32_t node, std::uint64_t seq, std::string& record,
               std::string& match, const std::stop_token& stop);

  // The caller's thread, after the last publish(). Waits until every message is acknowledged
  // (QoS 1, 2) or written (QoS 0) and every connection has come up or failed its first attempt
  // (see neverUp()), or `timeout` has passed, or `cut` is requested; reconnects meanwhile as
  // always. Returns the number of messages still not acknowledged, queued ones included: 0 on
  // success. The stop of the feed does not shorten it; `cut` and a failure() end it at once.
  std::uint64_t drain(std::chrono::milliseconds timeout, const std::stop_token& cut = {});

  // The caller's thread. Disconnects every connection cleanly (within a bound), and ends the
  // event loop's thread.
  void disconnect();

  // Any thread, as are the counts below (the loop's snapshot of its last round, or its final
  // state once it has ended). The data sets dropped so far.
  std::uint64_t dropped() const;

  // A progress line's counts, read at once.
  struct Counts {
    std::uint64_t acknowledged = 0;  // as acknowledgedDataSets()
    std::uint64_t inFlight = 0;      // messages handed to the clients, not yet acknowledged
    std::uint64_t queued = 0;        // data sets waiting in the queues
    std::uint64_t dropped = 0;
    std::uint32_t up = 0;  // connections the broker has accepted and that have not broken
    std::uint32_t total = 0;
    // With a list of several addresses, `up` of each address in its order; empty with one.
    std::vector<std::uint32_t> upByBroker;
    std::uint64_t connectAttempts = 0;  // CONNECTs started, the first ones and every retry
    std::uint64_t connectFailures = 0;  // attempts that ended without the broker's acceptance
    std::uint64_t reconnections = 0;    // acceptances of a connection that had been up before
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

  // Any thread (asked of the loop while it runs). The connections the broker never accepted,
  // one line (no newline) for each run of them in a row with the same cause: "connections 3-10
  // of 10 never came up at the broker H:P: no answer to CONNECT within 2.0 s"; with a list of
  // several addresses a run is one address's connections in a row, one line each address:
  // "connections 2, 4, ..., 10 of 10 never came up at the broker H:P2: ..." (an attempt under
  // way, by the shortest wait of the run; 10 s when the last attempt gave up), "...: the
  // connection ended before any answer to CONNECT (The connection was lost.)", "...: refused:
  // <reason>", "...: not opened before the run ended"; empty when every connection came up once.
  std::vector<std::string> neverUp() const;

  // Why the run failed after the start (one line, no newline, naming the broker): a message the
  // client refused for a reason other than a lost connection, a message above the Maximum Packet
  // Size, a lower Maximum QoS after a reconnection, a broker without QoS 2, a later connection the
  // broker refused; else none. Such a failure is final: it requests the stop, and nothing is
  // published after it.
  std::optional<std::string> failure() const;

 private:
  struct Link;
  using Lines = std::vector<std::string>;

  // What the loop publishes once a round for the other threads.
  struct Snapshot {
    Counts counts;
    std::uint64_t handedOver = 0;
    std::uint64_t lostMessages = 0;
    std::map<int, std::uint64_t> refusals;
    std::string failure;
    bool settled = false;      // see settled()
    std::uint64_t pushes = 0;  // the pushes the hand-off had taken when the loop last looked
  };

  // libmosquitto's callbacks, in the loop's thread inside a client's call (in the caller's
  // thread inside connect() for the first connection).
  static void onConnect(mosquitto* client, void* self, int rc, int flags,
                        const mosquitto_property* properties);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onPublish(mosquitto* client, void* self, int mid, int reason,
                        const mosquitto_property* properties);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  // Every private method below runs in the loop's thread (or, before it starts, in the caller's
  // of connect()), and touches the loop's own state.
  void run();
  // Reads and writes the sockets epoll reported ready.
  void serve(const std::vector<std::pair<Link*, std::uint32_t>>& ready);
  // Takes the data sets queued since the last look and those of connections whose window opened
  // from the hand-off, hands them to the clients, and writes them out.
  void takeWork();
  // Hands queued messages of `q` to the client of `link` while it is up and its window allows.
  // Under the hand-off's lock: no socket I/O.
  void pump(Link& link, DataSetQueue& q);
  // Starts the attempts that are due, for at most kAttemptTime; true if more are due.
  bool attemptDue(std::chrono::steady_clock::time_point now);
  // The bookkeeping of an attempt that starts now.
  void startAttempt(Link& link);
  // Starts a connection attempt of `link` without blocking (its first, or a reconnection).
  void attempt(Link& link);
  // The connection of `link` broke (or an attempt failed) with `rc`: bookkeeping, a line, and
  // the next attempt scheduled.
  void broken(Link& link, int rc);
  // Puts the socket of `link` under epoll as it stands now: added, removed, watched for writing
  // when the client has something to write.
  void watch(Link& link);
  // Writes out what the client of `link` holds, and watches it.
  void flush(Link& link);
  // The bookkeeping of an accepted connection: the limits of its CONNACK.
  void connected(Link& link, const mosquitto_property* properties);
  // The bookkeeping of a connection gone.
  void connectionLost(Link& link);
  // A link's window may have opened: the next take looks at its queue.
  void lookAgain(Link& link);
  // Whether `link`'s last pump left data sets in its queue (counted in holding_).
  void holdWork(Link& link, bool holds);
  // Fails the run with `why`, once: requests the stop (after the round's take, outside the
  // hand-off's lock).
  void fail(std::string why);
  // Counts `link` as settled (accepted once, or its first attempt failed) once.
  void settle(Link& link);
  // Publishes the snapshot of this round.
  void publishSnapshot();
  // The lines of neverUp(), from the loop's state.
  std::vector<std::string> neverUpLines() const;
  // Opens the first connection and waits for the broker's answer (in connack_); none, or why no
  // answer came. REQUIRES: no event loop yet.
  std::optional<std::string> awaitConnack();
  // Sends a DISCONNECT on the first connection before the event loop runs.
  void closeFirstConnection();
  // Why a client's call failed with `rc`, in words: the system's, the TLS library's.
  // REQUIRES: errno as the call left it.
  std::string failureReason(int rc) const { return diagnosis_.failureReason(rc, settings_); }
  // The broker's answer `rc` in words, for the protocol in use.
  std::string connackText(int rc) const { return mqtt::connackText(rc, version_); }
  std::string connectionName(const Link& link) const;
  // The address `link` connects to, as MqttSettings::brokerName(i) names it.
  std::string brokerName(const Link& link) const;
  bool loopRunning() const { return thread_.joinable(); }

  const mqtt::MqttSettings settings_;
  const ConnectionPlan plan_;
  std::stop_source stop_;
  PublishHandOff handOff_;
  std::thread thread_;

  // The loop's own state: no other thread touches it while the loop runs.
  std::string dataTopic_;  // "<prefix>/Nj/data" of the data set pump() hands over, reused
  const std::string notificationTopic_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Link>> links_;
  // Connections waiting for their next attempt, the soonest first.
  using Due = std::pair<std::chrono::steady_clock::time_point, std::uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::vector<std::uint32_t> lookAgain_;  // connections whose window opened, for the next take
  std::vector<std::uint32_t> looking_;    // those of the take under way
  std::vector<Link*> written_;            // links pump() handed messages to in this take
  std::minstd_rand jitter_;
  Lines lines_;                            // the loop's lines of the round, written after the take
  mqtt::MqttVersion version_;              // the protocol in use
  std::uint32_t up_ = 0;                   // connections up
  std::vector<std::uint32_t> upByBroker_;  // the same of each address, with several
  std::uint32_t settled_ = 0;     // connections accepted once or whose first attempt failed
  std::uint32_t open_ = 0;        // connections with a socket under epoll
  std::uint32_t connecting_ = 0;  // attempts waiting for their CONNACK
  std::uint32_t holding_ = 0;     // links whose queue holds data sets beyond their window
  std::uint64_t inFlight_ = 0;    // over all connections
  std::uint64_t connectAttempts_ = 0;
  std::uint64_t connectFailures_ = 0;
  std::uint64_t reconnections_ = 0;
  std::uint64_t handedOver_ = 0;
  std::uint64_t acknowledgedDataSets_ = 0;
  bool anyAcknowledged_ = false;  // a QoS 1 or 2 message was acknowledged, on any connection
  std::map<int, std::uint64_t> refusals_;
  std::uint64_t lostMessages_ = 0;       // QoS 0 messages in flight when a connection was lost
  std::string failure_;                  // see failure()
  bool failureTold_ = false;             // the hand-off and the stop know of failure_
  bool answered_ = false;                // the broker has answered the first connection
  int connack_ = 0;                      // its answer
  bool closedUnanswered_ = false;        // the broker closed the first connection unanswered
  bool stopping_ = false;                // disconnect() is under way
  std::uint64_t pushesSeen_ = 0;         // the hand-off's pushes at the loop's last take
  mqtt::ConnectionDiagnosis diagnosis_;  // the clients' last error: the reason of a TLS failure

  // The snapshot, for the other threads.
  mutable std::mutex snapshotMutex_;
  std::condition_variable_any changed_;
  Snapshot snapshot_;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_MQTTPUBLISHER_H_
