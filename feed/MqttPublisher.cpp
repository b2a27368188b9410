// SPDX-License-Identifier: MIT
#include "feed/MqttPublisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "feed/Diagnostic.h"
#include "mqtt/Backoff.h"
#include "mqtt/ClientCreation.h"
#include "mqtt/MqttOptions.h"
#include "src/Fleet.h"

namespace sensornet::feed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// How long the first connection may take to be answered; also how long a later attempt may wait
// for its CONNACK before it counts as failed.
constexpr auto kConnectBound = std::chrono::seconds(10);
// How long one round of the first connection's loop waits for traffic.
constexpr int kLoopMs = 100;
// How long a clean disconnect may take.
constexpr auto kDisconnectBound = std::chrono::seconds(2);
// How often every client's keep-alive is looked after (libmosquitto's loop_misc).
constexpr auto kMiscInterval = std::chrono::seconds(1);
// The packets one read of a ready socket may take, so that one busy connection does not hold
// the others up; a level-triggered epoll reports what is left at once.
constexpr int kReadPackets = 64;
constexpr int kEpollEvents = 256;

// A new client, without the socket pair libmosquitto opens to wake its own select() loop (which
// this publisher never runs) when `withoutPair`. REQUIRES: `withoutPair` only while no other thread
// runs (see mqtt::newClientWithoutWakePair).
mosquitto* newClient(const std::string& id, void* self, bool withoutPair) {
  mosquitto* const client = withoutPair
                                ? mqtt::newClientWithoutWakePair(id, /*cleanSession=*/true, self)
                                : mosquitto_new(id.c_str(), /*clean_session=*/true, self);
  const int saved = errno;
  // Driven from outside: a publication is only queued, and the event loop writes it when the
  // socket takes it. An unthreaded client writes at once inside mosquitto_publish, and calls
  // back for a written QoS 0 message before its packet identifier is known to be in flight.
  if (client != nullptr) mosquitto_threaded_set(client, true);
  errno = saved;
  return client;
}

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The messages a connection has handed to its client, in that order, until acknowledged (QoS 1,
// 2) or written (QoS 0): acknowledgements come mostly in order, so finding one is mostly a look
// at the oldest.
class InFlight {
 public:
  std::uint64_t size() const { return live_; }
  void push(int mid, bool record) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) % ring_.size()] = Entry{mid, record, false};
    ++size_;
    ++live_;
  }
  // Takes the message `mid`: 1 for a record, 0 for a match object, -1 for none in flight.
  int take(int mid) {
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
  void clear() { head_ = size_ = live_ = 0; }

 private:
  struct Entry {
    int mid = 0;
    bool record = false;
    bool done = false;
  };
  void grow() {
    std::vector<Entry> bigger(std::max<std::size_t>(16, ring_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t live_ = 0;
};

}  // namespace

// One MQTT client and what belongs to it alone. Guarded by the publisher's mutex.
struct MqttPublisher::Connection {
  enum class State { kIdle, kConnecting, kUp };

  Connection(MqttPublisher& o, std::uint32_t i, std::size_t queueSize, QueueBudget* budget)
      : owner(o), index(i), queue(queueSize, budget) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (client != nullptr) mosquitto_destroy(client);
  }

  MqttPublisher& owner;
  const std::uint32_t index;  // k - 1
  mosquitto* client = nullptr;
  DataSetQueue queue;
  InFlight inFlight;
  int fd = -1;  // the socket under epoll, -1: none
  bool watchingWrite = false;
  State state = State::kIdle;
  bool attempted = false;       // a connection was opened once: the next one is a reconnection
  bool accepted = false;        // the broker has accepted it once
  bool lost = false;            // it was up and broke; not yet back
  bool lossUnreported = false;  // it was up and broke; broken() has not said so yet
  bool fresh = false;           // listed in the publisher's fresh_
  Clock::time_point attemptStart;
  unsigned retries = 0;             // attempts since the broker last accepted it, for the back-off
  std::uint64_t window = 0;         // see the class comment; set by each CONNACK
  int maxQos = 2;                   // the broker's Maximum QoS
  std::uint32_t maxPacket = 0;      // the broker's Maximum Packet Size, 0: no limit
  int refusal = 0;                  // the broker's last CONNACK, if a refusal
  std::string refusedReconnection;  // the reason last reported for a refused reconnection
  // Why its last attempt failed while the broker has never accepted it; empty: none failed.
  std::string neverUp;
};

MqttPublisher::MqttPublisher(const mqtt::MqttSettings& settings, std::string_view subscriber,
                             ConnectionPlan plan, std::stop_source stop)
    : settings_(settings),
      plan_(plan),
      stop_(std::move(stop)),
      dataTopic_(settings.topicPrefix),
      notificationTopic_(fleet::notificationTopic(settings.topicPrefix, subscriber)),
      budget_{mqtt::kQueueBytes, 0},
      jitter_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()) ^
              static_cast<std::uint32_t>(getpid())),
      version_(settings.version) {
  fresh_.reserve(plan.connections);
}

MqttPublisher::~MqttPublisher() {
  disconnect();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();  // the clients, before the descriptors they were watched on
  }
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

std::string MqttPublisher::connectionName(const Connection& c) const {
  if (plan_.connections == 1) return "the connection";
  return "connection " + std::to_string(c.index + 1) + " of " + std::to_string(plan_.connections);
}

std::optional<std::string> MqttPublisher::makeClients(std::optional<std::string>& password) {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  mqtt::initMqttLibrary();
  // makeClients runs before the event loop's thread; the feed may have started others.
  const bool withoutPairs = mqtt::onlyThreadRunning();
  const std::lock_guard<std::mutex> lock(mutex_);
  connections_.reserve(plan_.connections);
  const std::string id = settings_.defaultClientId();
  for (std::uint32_t k = 0; k < plan_.connections; ++k) {
    auto c = std::make_unique<Connection>(*this, k, settings_.queue, &budget_);
    const std::string own = plan_.connections == 1 ? id : id + "-" + std::to_string(k + 1);
    c->client = newClient(own, c.get(), withoutPairs);
    if (c->client == nullptr) {
      const std::string why = std::strerror(errno);
      if (password) wipe(*password);
      return failed + why;
    }
    mosquitto_connect_v5_callback_set(c->client, onConnect);
    mosquitto_disconnect_callback_set(c->client, onDisconnect);
    mosquitto_publish_v5_callback_set(c->client, onPublish);
    mosquitto_log_callback_set(c->client, onLog);
    // The window is ours, never above what the broker takes; the client sends what it is given
    // at once.
    mosquitto_max_inflight_messages_set(c->client, 0);
    // Each client keeps a copy of the password of its own; this one is wiped by configureClient.
    std::optional<std::string> copy = password;
    if (auto error = mqtt::configureClient(c->client, settings_, version_, copy)) {
      if (password) wipe(*password);
      return failed + *error;
    }
    connections_.push_back(std::move(c));
  }
  if (password) wipe(*password);
  return std::nullopt;
}

std::optional<std::string> MqttPublisher::connect() {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  std::unique_lock<std::mutex> lock(mutex_);
  Connection& first = *connections_[0];
  const std::optional<std::string> error = awaitConnack(lock);
  const bool closed = error.has_value() && closedUnanswered_;
  if (error && !(closed && version_ == mqtt::MqttVersion::k5)) return failed + *error;
  if (version_ == mqtt::MqttVersion::k5 &&
      (closed || connack_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    // NATS answers so, and RabbitMQ 3.10 closes the socket unanswered: the same connection once
    // more, in the older protocol, and the other connections in it from the start. Only at the
    // first connection, so never at a broker that took MQTT 5 before; once only, as version_ is
    // 3.1.1 after it.
    writeDiagnostic("the broker " + settings_.brokerName() +
                    (closed ? " closed the connection to an MQTT 5 CONNECT unanswered"
                            : " does not take MQTT 5") +
                    "; connecting again with MQTT 3.1.1");
    version_ = mqtt::MqttVersion::k311;
    answered_ = false;
    for (const auto& c : connections_)
      mosquitto_int_option(c->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (auto error = awaitConnack(lock)) return failed + *error;
  }
  if (connack_ != 0) return failed + connackText(connack_);
  if (settings_.qos > first.maxQos) {
    closeFirstConnection(lock);
    return failed + "it takes messages at QoS " + std::to_string(first.maxQos) +
           " at most (its Maximum QoS), below --qos " + std::to_string(settings_.qos);
  }
  first.attempted = true;

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0)
    return failed + "cannot watch the connections: " + std::strerror(errno);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the eventfd; every connection's pointer is not null
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
    return failed + "cannot watch the connections: " + std::strerror(errno);
  watch(first);
  // The others at the connect rate, the second at once.
  const auto start = Clock::now();
  for (std::uint32_t k = 1; k < plan_.connections; ++k) {
    const auto offset = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((k - 1) / plan_.connectRate));
    due_.emplace(start + offset, k);
  }
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

std::optional<std::string> MqttPublisher::awaitConnack(std::unique_lock<std::mutex>& lock) {
  (void)lock;  // held throughout: the callbacks run in this thread, inside the client's calls
  Connection& c = *connections_[0];
  int rc = mosquitto_connect(c.client, settings_.host.c_str(), settings_.effectivePort(),
                             kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return failureReason(rc);
  const auto deadline = Clock::now() + kConnectBound;
  for (;;) {
    if (answered_) return std::nullopt;
    if (Clock::now() >= deadline) return "no answer within 10 s";
    rc = mosquitto_loop(c.client, kLoopMs, 1);
    // A broker that refuses the login answers first and closes the connection then.
    if (rc != MOSQ_ERR_SUCCESS && !answered_) {
      closedUnanswered_ = diagnosis_.closedUnanswered(rc);
      return failureReason(rc);
    }
  }
}

void MqttPublisher::closeFirstConnection(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  mosquitto* client = connections_[0]->client;
  if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) return;
  const auto deadline = Clock::now() + kDisconnectBound;
  while (Clock::now() < deadline && mosquitto_loop(client, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

void MqttPublisher::onConnect(mosquitto* /*client*/, void* self, int rc, int /*flags*/,
                              const mosquitto_property* properties) {
  // Inside a client's call, under the publisher's mutex.
  Connection& c = *static_cast<Connection*>(self);
  MqttPublisher& p = c.owner;
  if (c.index == 0 && !p.answered_) {
    p.answered_ = true;
    p.connack_ = rc;
  }
  if (rc != 0) {
    c.refusal = rc;
    return;
  }
  c.refusal = 0;
  if (c.state != Connection::State::kUp) ++p.up_;
  c.state = Connection::State::kUp;
  c.retries = 0;
  p.connected(c, properties);
  if (c.lost) {
    c.lost = false;
    p.lines_.push_back(p.plan_.connections == 1
                           ? "reconnected to the broker " + p.settings_.brokerName()
                           : "reconnected " + p.connectionName(c) + " to the broker " +
                                 p.settings_.brokerName());
    c.refusedReconnection.clear();
    if (p.droppedLocked() != p.reportedDrops_) p.reportDrops(c);  // the count of the outage
  }
}

void MqttPublisher::connected(Connection& c, const mosquitto_property* properties) {
  // What MQTT 5 assumes of a CONNACK without the property; MQTT 3.1.1 has no properties.
  std::uint16_t receiveMaximum = 65535;
  std::uint8_t maxQos = 2;
  std::uint32_t maxPacket = 0;
  mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
  mosquitto_property_read_byte(properties, MQTT_PROP_MAXIMUM_QOS, &maxQos, false);
  mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false);
  c.maxQos = maxQos;
  c.maxPacket = maxPacket;
  if (settings_.qos == 0) {
    c.window = kQos0Window;
  } else if (version_ == mqtt::MqttVersion::k5) {
    c.window = receiveMaximum;  // never 0: the library refuses a CONNACK that says 0
  } else {
    c.window = settings_.maxInflight;
  }
  // A broker restarted with a lower Maximum QoS takes no more of this run; the first connection's
  // first answer is judged by connect().
  if (settings_.qos > c.maxQos && (c.accepted || c.index > 0)) {
    fail("the broker " + settings_.brokerName() + " takes messages at QoS " +
         std::to_string(c.maxQos) + " at most" +
         (c.accepted ? " since the reconnection" : " on " + connectionName(c)) + ", below --qos " +
         std::to_string(settings_.qos));
  }
  c.accepted = true;
}

void MqttPublisher::onDisconnect(mosquitto* /*client*/, void* self, int /*rc*/) {
  Connection& c = *static_cast<Connection*>(self);
  c.owner.connectionLost(c);
}

void MqttPublisher::connectionLost(Connection& c) {
  if (c.state == Connection::State::kUp) {
    --up_;
    c.lost = true;
    c.lossUnreported = true;
  }
  c.state = Connection::State::kIdle;
  // A broker without QoS 2 (NATS, RabbitMQ) closes a 3.1.1 connection at its first QoS 2
  // message; had it ever acknowledged one, the loss would be an outage instead.
  if (version_ == mqtt::MqttVersion::k311 && settings_.qos == 2 && c.inFlight.size() > 0 &&
      !anyAcknowledged_) {
    fail("the broker " + settings_.brokerName() +
         " closed the connection at the first QoS 2 messages without acknowledging any: "
         "it takes no QoS 2 (NATS and RabbitMQ do not); give --qos 1");
  }
  // QoS 0 messages not yet written are gone with the connection; QoS 1 and 2 messages stay
  // with the client, which sends them again after the reconnection.
  if (settings_.qos == 0) {
    lostMessages_ += c.inFlight.size();
    c.inFlight.clear();
  }
}

void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int mid, int reason,
                              const mosquitto_property* /*properties*/) {
  Connection& c = *static_cast<Connection*>(self);
  MqttPublisher& p = c.owner;
  const int kind = c.inFlight.take(mid);
  if (kind < 0) return;
  // A reason of 0x80 or more in a PUBACK, PUBREC or PUBCOMP: the broker refused the message.
  if (reason >= 0x80) {
    ++p.refusals_[reason];
  } else {
    p.anyAcknowledged_ = true;
    if (kind == 1) ++p.acknowledgedDataSets_;
  }
}

void MqttPublisher::onLog(mosquitto* client, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  Connection& c = *static_cast<Connection*>(self);
  c.owner.diagnosis_.noteLog(client, level, text);
}

void MqttPublisher::fail(std::string why) {
  if (!failure_.empty()) return;
  failure_ = std::move(why);
  stop_.request_stop();
}

std::uint64_t MqttPublisher::packetSize(const std::string& topic, std::size_t payload) const {
  // The topic with its 2-byte length, the 2-byte packet identifier at QoS 1 and 2, under MQTT 5
  // the 1-byte length of no properties, the payload; before them the 1-byte packet type and the
  // remaining length in 1 to 4 bytes of 7 bits each.
  const std::uint64_t remaining = 2 + topic.size() + (settings_.qos > 0 ? 2 : 0) +
                                  (version_ == mqtt::MqttVersion::k5 ? 1 : 0) + payload;
  const std::uint64_t lengthBytes = remaining < 128       ? 1
                                    : remaining < 16384   ? 2
                                    : remaining < 2097152 ? 3
                                                          : 4;
  return 1 + lengthBytes + remaining;
}

void MqttPublisher::pump(Connection& c) {
  while (c.state == Connection::State::kUp && failure_.empty() && !c.queue.empty() &&
         c.inFlight.size() < c.window) {
    QueuedDataSet& d = c.queue.front();
    // The record's topic, rewritten in place: no allocation once it has held the longest.
    fleet::writeRecordTopic(dataTopic_, settings_.topicPrefix, d.node);
    while (d.handedOver < d.messages()) {
      const std::string& topic = d.handedOver == 0 ? dataTopic_ : notificationTopic_;
      const std::string& payload = d.handedOver == 0 ? d.record : d.match;
      if (c.maxPacket != 0 && packetSize(topic, payload.size()) > c.maxPacket) {
        fail("the broker " + settings_.brokerName() + " takes packets of " +
             std::to_string(c.maxPacket) + " bytes at most (its Maximum Packet Size); " +
             (d.handedOver == 0 ? "the record" : "the match object") + " of data set " +
             std::to_string(d.seq) + " needs " + std::to_string(packetSize(topic, payload.size())) +
             "; nothing more was sent");
        return;
      }
      int mid = 0;
      const int rc =
          mosquitto_publish_v5(c.client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), settings_.qos, /*retain=*/false, nullptr);
      // No connection: the event loop sees it on the socket too, and reconnects; the message
      // waits.
      if (mqtt::meansLostConnection(rc)) return;
      // Anything else refuses this message for good: going on would stall the feed behind it.
      if (rc != MOSQ_ERR_SUCCESS) {
        fail("cannot publish to the topic " + topic + " of the broker " + settings_.brokerName() +
             ": " + mosquitto_strerror(rc));
        return;
      }
      c.inFlight.push(mid, d.handedOver == 0);
      ++handedOver_;
      ++d.handedOver;
    }
    c.queue.pop();
  }
}

void MqttPublisher::watch(Connection& c) {
  const int fd = mosquitto_socket(c.client);
  if (fd < 0 && c.fd >= 0 && !stopping_) {
    // The client closed the socket inside a call that did not report it.
    broken(c, MOSQ_ERR_CONN_LOST);
    return;
  }
  const bool wantWrite = fd >= 0 && mosquitto_want_write(c.client);
  if (fd != c.fd) {
    // Closing a socket takes it out of epoll; one the client still holds is taken out here.
    if (c.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.fd = -1;
    c.watchingWrite = false;
    if (fd < 0) return;
    epoll_event event = {};
    event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0U);
    event.data.ptr = &c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
      c.fd = fd;
      c.watchingWrite = wantWrite;
    }
    return;
  }
  if (fd < 0 || wantWrite == c.watchingWrite) return;
  epoll_event event = {};
  event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0U);
  event.data.ptr = &c;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) c.watchingWrite = wantWrite;
}

void MqttPublisher::attempt(Connection& c) {
  // The client closes its old socket and opens a new one, which may get the old one's number:
  // out of epoll first.
  if (c.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.fd = -1;
  c.watchingWrite = false;
  c.refusal = 0;
  const int rc = c.attempted
                     ? mosquitto_reconnect_async(c.client)
                     : mosquitto_connect_async(c.client, settings_.host.c_str(),
                                               settings_.effectivePort(), kKeepAliveSeconds);
  c.attempted = true;
  c.attemptStart = Clock::now();
  if (rc != MOSQ_ERR_SUCCESS) {
    broken(c, rc);
    return;
  }
  c.state = Connection::State::kConnecting;
  watch(c);
}

void MqttPublisher::scheduleRetry(Connection& c) {
  // Each client draws its own point of the step: many clients lost at one instant come back
  // spread over half a step. The step doubles after every attempt; an accepted connection sets
  // it back to the first.
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  due_.emplace(Clock::now() + mqtt::backoffDelay(c.retries, draw(jitter_)), c.index);
  ++c.retries;
}

void MqttPublisher::broken(Connection& c, int rc) {
  const std::string why = mosquitto_strerror(rc);
  if (!c.accepted && !stopping_) {
    if (c.refusal != 0) {
      c.neverUp = "refused: " + connackText(c.refusal);
    } else if (rc == MOSQ_ERR_KEEPALIVE && c.state == Connection::State::kConnecting) {
      c.neverUp =
          "no answer to CONNECT within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectBound).count()) +
          " s";
    } else {
      c.neverUp = "the connection ended before any answer to CONNECT (" + why + ")";
    }
  }
  connectionLost(c);
  const bool wasUp = c.lossUnreported;
  c.lossUnreported = false;
  if (c.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.fd = -1;
  c.watchingWrite = false;
  if (stopping_) return;
  if (c.refusal != 0) {
    const std::string refused = connackText(c.refusal);
    c.refusal = 0;
    if (!c.accepted && c.index > 0) {
      // The broker took the first connection and refuses this one: it will not take the fleet.
      fail("the broker " + settings_.brokerName() + " refused " + connectionName(c) + ": " +
           refused);
      return;
    }
    // The broker answered, and refused: say why, once for each reason in a row.
    if (refused != c.refusedReconnection) {
      lines_.push_back("the broker " + settings_.brokerName() + " refused the reconnection" +
                       (plan_.connections == 1 ? "" : " of " + connectionName(c)) + ": " + refused +
                       "; retrying");
      c.refusedReconnection = refused;
    }
  }
  // A loss that failed the run (see connectionLost) is no outage to wait out.
  if (!failure_.empty()) return;
  if (wasUp) {
    lines_.push_back("lost " + connectionName(c) + " to the broker " + settings_.brokerName() +
                     " (" + why + "); reconnecting");
  }
  scheduleRetry(c);
}

void MqttPublisher::serve(const std::vector<std::pair<Connection*, std::uint32_t>>& ready) {
  for (const auto& [c, events] : ready) {
    if (c->fd < 0) continue;  // broken earlier in this round
    int rc = MOSQ_ERR_SUCCESS;
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
      rc = mosquitto_loop_read(c->client, kReadPackets);
      // TLS may hold decrypted bytes the socket no longer shows.
      const auto* tls = static_cast<const SSL*>(mosquitto_ssl_get(c->client));
      while (rc == MOSQ_ERR_SUCCESS && tls != nullptr && mosquitto_socket(c->client) >= 0 &&
             SSL_pending(tls) > 0)
        rc = mosquitto_loop_read(c->client, kReadPackets);
    }
    if (rc == MOSQ_ERR_SUCCESS && (events & EPOLLOUT) != 0 && mosquitto_socket(c->client) >= 0)
      rc = mosquitto_loop_write(c->client, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      broken(*c, rc);
      continue;
    }
    pump(*c);
    watch(*c);
  }
  // The connections the feed gave data sets to.
  for (const std::uint32_t k : fresh_) {
    Connection& c = *connections_[k];
    c.fresh = false;
    pump(c);
    watch(c);
  }
  fresh_.clear();
  // Connections due for an attempt.
  const auto now = Clock::now();
  while (!due_.empty() && due_.top().first <= now) {
    Connection& c = *connections_[due_.top().second];
    due_.pop();
    if (c.state == Connection::State::kIdle && !stopping_ && failure_.empty()) attempt(c);
  }
}

void MqttPublisher::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void MqttPublisher::run() {
  std::vector<epoll_event> events(kEpollEvents);
  std::vector<std::pair<Connection*, std::uint32_t>> ready;
  ready.reserve(kEpollEvents);
  Lines lines;
  auto nextMisc = Clock::now() + kMiscInterval;
  bool disconnecting = false;
  Clock::time_point disconnectDeadline;
  for (;;) {
    int timeoutMs = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      if (disconnecting) {
        const bool open = std::any_of(connections_.begin(), connections_.end(),
                                      [](const auto& c) { return c->fd >= 0; });
        if (!open || now >= disconnectDeadline) return;
      }
      auto until = nextMisc;
      if (!due_.empty()) until = std::min(until, due_.top().first);
      if (disconnecting) until = std::min(until, disconnectDeadline);
      if (!fresh_.empty() || (stopping_ && !disconnecting)) until = now;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 1000));
    }
    int n = epoll_wait(epoll_, events.data(), kEpollEvents, timeoutMs);
    if (n < 0) n = 0;  // EINTR: a signal; the round looks at everything anyway
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ready.clear();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t count = 0;
          [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
          continue;
        }
        const std::uint32_t mask = events[i].events;
        ready.emplace_back(static_cast<Connection*>(events[i].data.ptr), mask);
      }
      serve(ready);
      const auto now = Clock::now();
      if (now >= nextMisc) {
        nextMisc = now + kMiscInterval;
        for (const auto& c : connections_) {
          if (c->fd < 0) continue;
          if (c->state == Connection::State::kConnecting && now - c->attemptStart > kConnectBound &&
              !disconnecting) {
            broken(*c, MOSQ_ERR_KEEPALIVE);  // no CONNACK in time: the next attempt closes it
            continue;
          }
          const int rc = mosquitto_loop_misc(c->client);
          if (rc != MOSQ_ERR_SUCCESS) {
            broken(*c, rc);
            continue;
          }
          watch(*c);
        }
      }
      if (stopping_ && !disconnecting) {
        disconnecting = true;
        disconnectDeadline = now + kDisconnectBound;
        for (const auto& c : connections_) {
          if (c->state == Connection::State::kUp) {
            mosquitto_disconnect(c->client);
            watch(*c);
          } else if (c->fd >= 0) {
            // An attempt under way ends here: nothing of it is to be waited for.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
            c->fd = -1;
          }
        }
      }
      lines.swap(lines_);
    }
    for (const std::string& line : lines) writeDiagnostic(line);
    lines.clear();
    changed_.notify_all();
  }
}

void MqttPublisher::publish(std::uint32_t connection, std::uint32_t node, std::uint64_t seq,
                            std::string_view record, std::string_view match,
                            const std::stop_token& stop) {
  bool wakeLoop = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Connection& c = *connections_[connection];
    // Up but its queue full: wait for the broker rather than drop. A broker that stops answering
    // would hold this wait for good, so a stop ends it too; the data set then waits in the queue
    // for the drain.
    changed_.wait(lock, stop, [&] {
      return !failure_.empty() || c.state != Connection::State::kUp ||
             c.queue.size() < c.queue.capacity();
    });
    if (!failure_.empty()) return;
    // At most one line a second: an outage at a short period drops many data sets a second.
    if (c.queue.push(node, seq, record, match) && Clock::now() >= nextDropLine_) {
      reportDrops(c);
      wakeLoop = true;  // it writes the line
    }
    if (!c.fresh) {
      c.fresh = true;
      wakeLoop = wakeLoop || fresh_.empty();
      fresh_.push_back(connection);
    }
  }
  if (wakeLoop) wake();
}

void MqttPublisher::reportDrops(const Connection& c) {
  const std::uint64_t dropped = droppedLocked();
  lines_.push_back(
      plan_.connections == 1
          ? "the queue of " + std::to_string(c.queue.capacity()) + " data sets is full; dropped " +
                std::to_string(dropped) + " data sets so far"
          : "the queue of " + connectionName(c) + " (" + std::to_string(c.queue.capacity()) +
                " data sets, 256 MiB over all connections) is full; dropped " +
                std::to_string(dropped) + " data sets so far");
  reportedDrops_ = dropped;
  nextDropLine_ = Clock::now() + std::chrono::seconds(1);
}

std::uint64_t MqttPublisher::unacknowledged() const {
  std::uint64_t n = 0;
  for (const auto& c : connections_) n += c->inFlight.size() + c->queue.pendingMessages();
  return n;
}

bool MqttPublisher::settled() const {
  return std::all_of(connections_.begin(), connections_.end(),
                     [](const auto& c) { return c->accepted || !c->neverUp.empty(); });
}

std::vector<std::string> MqttPublisher::neverUp() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  // The cause of each connection never accepted; an attempt still waiting for its CONNACK is
  // named by its wait so far, and a run of them by the shortest, which holds for all.
  struct Cause {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::string text;
    std::optional<Clock::duration> wait;  // an attempt under way
  };
  std::vector<Cause> causes;
  for (const auto& c : connections_) {
    if (c->accepted) continue;
    Cause cause{c->index, c->index, "", std::nullopt};
    if (c->state == Connection::State::kConnecting) {
      cause.wait = now - c->attemptStart;
    } else if (!c->neverUp.empty()) {
      cause.text = c->neverUp;
    } else {
      cause.text = c->attempted ? "no connection" : "not opened before the run ended";
    }
    if (!causes.empty() && causes.back().last + 1 == c->index && causes.back().text == cause.text &&
        causes.back().wait.has_value() == cause.wait.has_value()) {
      causes.back().last = c->index;
      if (cause.wait) causes.back().wait = std::min(*causes.back().wait, *cause.wait);
      continue;
    }
    causes.push_back(std::move(cause));
  }
  std::vector<std::string> lines;
  for (const Cause& cause : causes) {
    std::string text = cause.text;
    if (cause.wait) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f",
                    std::chrono::duration<double>(*cause.wait).count());
      text = std::string("no answer to CONNECT within ") + seconds + " s";
    }
    const std::string which = cause.first == cause.last
                                  ? "connection " + std::to_string(cause.first + 1)
                                  : "connections " + std::to_string(cause.first + 1) + "-" +
                                        std::to_string(cause.last + 1);
    std::string line = which;
    line += " of " + std::to_string(plan_.connections) + " never came up at the broker ";
    line += settings_.brokerName();
    line += ": ";
    line += text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t MqttPublisher::droppedLocked() const {
  std::uint64_t n = 0;
  for (const auto& c : connections_) n += c->queue.dropped();
  return n;
}

std::uint64_t MqttPublisher::drain(std::chrono::milliseconds timeout, const std::stop_token& cut) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // The event loop notifies after every round; the feed's stop does not cut the drain short (a
  // second signal does, through `cut`), a failure does.
  // A connection still to come up holds the drain too: a run that ends before its attempt would
  // call it never opened. Not after a stop, which asks for no more connections.
  changed_.wait_until(lock, cut, deadline, [this] {
    return (unacknowledged() == 0 && (settled() || stop_.stop_requested())) || !failure_.empty();
  });
  return unacknowledged();
}

std::uint64_t MqttPublisher::dropped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return droppedLocked();
}

MqttPublisher::Counts MqttPublisher::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  Counts counts;
  for (const auto& c : connections_) {
    counts.inFlight += c->inFlight.size();
    counts.queued += c->queue.size();
    counts.dropped += c->queue.dropped();
  }
  counts.acknowledged = acknowledgedDataSets_;
  counts.up = up_;
  counts.total = plan_.connections;
  return counts;
}

std::uint64_t MqttPublisher::lostMessages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lostMessages_;
}

std::uint64_t MqttPublisher::handedOver() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return handedOver_;
}

std::uint64_t MqttPublisher::acknowledgedDataSets() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return acknowledgedDataSets_;
}

std::vector<MqttPublisher::Refusal> MqttPublisher::refusals() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Refusal> out;
  for (const auto& [reason, messages] : refusals_) out.push_back({reason, messages});
  return out;
}

std::optional<std::string> MqttPublisher::failure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.empty()) return std::nullopt;
  return failure_;
}

void MqttPublisher::disconnect() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  // Lines of the last round, if the thread ended before writing them.
  Lines lines;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(lines_);
  }
  for (const std::string& line : lines) writeDiagnostic(line);
}

}  // namespace sensornet::feed
