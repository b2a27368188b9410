// SPDX-License-Identifier: MIT
#include "feed/MqttPublisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <string_view>
#include <utility>

#include "feed/Diagnostic.h"
#include "feed/EventWait.h"
#include "mqtt/ClientCreation.h"
#include "mqtt/ClientSetup.h"
#include "mqtt/MqttOptions.h"
#include "src/Fleet.h"

namespace sensornet::feed {
namespace {

using Clock = std::chrono::steady_clock;

using mqtt::kDisconnectBound;
using mqtt::kKeepAliveSeconds;
// How long the first connection may take to be answered; also how long a later attempt may wait
// for its CONNACK before it counts as failed.
constexpr auto kConnectBound = mqtt::kAnswerBound;
// How long one round of the first connection's loop waits for traffic.
constexpr int kLoopMs = 100;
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

// How long one round of the loop may spend starting attempts. Linux's connect() takes its local
// port from one half of the ephemeral range first (by parity), and once that half is spent
// (14,116 ports of 32768-60999, so at about 14,100 connections to one broker) every connect()
// scans all of it before the other half: about 0.6 ms a call instead of 30 us. The answers to
// earlier attempts (CONNACK, whose wait is bounded by kConnectBound) and everything else wait
// meanwhile; 20 ms is 600 fast attempts, or 30 slow ones, before the loop serves its sockets.
constexpr auto kAttemptTime = std::chrono::milliseconds(20);
// The attempts that may wait for their CONNACK at once. A broker takes a new connection from its
// accept queue, which holds only so many (mosquitto listens with a backlog of 100): attempts
// beyond it have their handshake dropped, and the kernel sends it again after 1, 3, 7 ... s, so
// that connections opened faster than the broker accepts them come up seconds late, or time out
// and are retried. Below the backlog, the connect rate adapts to the broker's pace.
constexpr std::uint32_t kConnectingAtOnce = 64;
// How often at most the loop takes the data sets queued since it last looked, unless a queue is
// full: the data sets of one tick go over with one wake-up. 2 ms is below any period the feed
// paces a node at but the shortest, and far below the 30 s of the keep-alive.
constexpr auto kTakeTick = std::chrono::milliseconds(2);
// The wait of one round until `left` from now, at least none and at most a second (the loop
// looks at its deadlines at least once a second anyway), to the nanosecond: a tick of 2 ms in
// whole milliseconds rounded up would be 2 to 3 ms.
timespec waitFor(std::chrono::steady_clock::duration left) {
  const auto ns = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 0, 1000000000);
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void setCork(int fd, bool on) {
  const int value = on ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Up to this many connections an emptied queue keeps its slot's memory (at most 64 x 25 KiB =
// 1.6 MiB in all), so that the data sets of a busy connection allocate nothing.
constexpr std::uint32_t kKeptIdleSlots = 64;

}  // namespace

// One MQTT client and what belongs to it alone: the event loop's.
struct MqttPublisher::Link {
  Link(MqttPublisher& o, std::uint32_t i, int qos, std::uint64_t maxInflight)
      : owner(o), state(i, qos, maxInflight) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (client != nullptr) mosquitto_destroy(client);
  }
  std::uint32_t index() const { return state.index(); }

  MqttPublisher& owner;
  std::uint32_t broker = 0;  // its address in the settings' list
  std::string source;        // the local address it binds to; empty: none
  const char* bindAddress() const { return source.empty() ? nullptr : source.c_str(); }
  MqttConnection state;
  mosquitto* client = nullptr;
  int fd = -1;  // the socket under epoll, -1: none
  bool watchingWrite = false;
  bool settled = false;      // counted in the publisher's settled_
  bool lookAgain = false;    // listed in the publisher's lookAgain_
  bool written = false;      // listed in the publisher's written_
  std::uint32_t handed = 0;  // messages pump() handed to the client in this take
  bool mayHoldWork = false;  // its last pump left data sets in its queue
};

MqttPublisher::MqttPublisher(const mqtt::MqttSettings& settings, std::string_view subscriber,
                             ConnectionPlan plan, std::stop_source stop)
    : settings_(settings),
      plan_(std::move(plan)),
      stop_(std::move(stop)),
      handOff_(plan_.connections, settings.queue, mqtt::kQueueBytes),
      dataTopic_(settings.topicPrefix),
      notificationTopic_(fleet::notificationTopic(settings.topicPrefix, subscriber)),
      jitter_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()) ^
              static_cast<std::uint32_t>(getpid())),
      version_(settings.version) {
  lookAgain_.reserve(plan_.connections);
  looking_.reserve(plan_.connections);
  written_.reserve(plan_.connections);
  snapshot_.counts.total = plan_.connections;
  if (settings.brokerCount() > 1) upByBroker_.assign(settings.brokerCount(), 0);
  snapshot_.counts.upByBroker = upByBroker_;
}

MqttPublisher::~MqttPublisher() {
  disconnect();
  links_.clear();  // the clients, before the descriptors they were watched on
  if (epoll_ >= 0) close(epoll_);
}

std::string MqttPublisher::connectionName(const Link& link) const {
  return feed::connectionName(link.index(), plan_.connections);
}

std::string MqttPublisher::brokerName(const Link& link) const {
  return settings_.brokerName(link.broker);
}

std::optional<std::string> MqttPublisher::makeClients(std::optional<std::string>& password) {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  mqtt::initMqttLibrary();
  // makeClients runs before the event loop's thread; the feed may have started others.
  const bool withoutPairs = mqtt::onlyThreadRunning();
  links_.reserve(plan_.connections);
  const std::string id = settings_.defaultClientId();
  for (std::uint32_t k = 0; k < plan_.connections; ++k) {
    auto link = std::make_unique<Link>(*this, k, settings_.qos, settings_.maxInflight);
    link->broker = static_cast<std::uint32_t>(k % settings_.brokerCount());
    if (!plan_.sources.empty()) link->source = plan_.sources.forConnection(k);
    const std::string own = plan_.connections == 1 ? id : id + "-" + std::to_string(k + 1);
    link->client = newClient(own, link.get(), withoutPairs);
    if (link->client == nullptr) {
      const std::string why = std::strerror(errno);
      if (password) wipe(*password);
      return failed + why;
    }
    mosquitto_connect_v5_callback_set(link->client, onConnect);
    mosquitto_disconnect_callback_set(link->client, onDisconnect);
    mosquitto_publish_v5_callback_set(link->client, onPublish);
    mosquitto_log_callback_set(link->client, onLog);
    // The window is ours, never above what the broker takes; the client sends what it is given
    // at once.
    mosquitto_max_inflight_messages_set(link->client, 0);
    // Each client keeps a copy of the password of its own; this one is wiped by configureClient.
    std::optional<std::string> copy = password;
    if (auto error = mqtt::configureClient(link->client, settings_, version_, copy)) {
      if (password) wipe(*password);
      return failed + *error;
    }
    links_.push_back(std::move(link));
  }
  if (password) wipe(*password);
  return std::nullopt;
}

std::optional<std::string> MqttPublisher::connect() {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  Link& first = *links_[0];
  const std::optional<std::string> error = awaitConnack();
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
    for (const auto& link : links_)
      mosquitto_int_option(link->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (auto error = awaitConnack()) return failed + *error;
  }
  if (connack_ != 0) return failed + connackText(connack_);
  if (settings_.qos > first.state.maxQos()) {
    closeFirstConnection();
    return failed + "it takes messages at QoS " + std::to_string(first.state.maxQos()) +
           " at most (its Maximum QoS), below --qos " + std::to_string(settings_.qos);
  }

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || !handOff_.openWake())
    return failed + "cannot watch the connections: " + std::strerror(errno);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the eventfd; every connection's pointer is not null
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, handOff_.wakeFd(), &event) != 0)
    return failed + "cannot watch the connections: " + std::strerror(errno);
  watch(first);
  // The others at the connect rate, the second at once.
  const auto start = Clock::now();
  for (std::uint32_t k = 1; k < plan_.connections; ++k) {
    const auto offset = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((k - 1) / plan_.connectRate));
    due_.emplace(start + offset, k);
  }
  publishSnapshot();
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

std::optional<std::string> MqttPublisher::awaitConnack() {
  // The callbacks run in this thread, inside the client's calls; no loop runs yet.
  Link& link = *links_[0];
  startAttempt(link);
  int rc = mosquitto_connect_bind(link.client, settings_.host.c_str(), settings_.effectivePort(),
                                  kKeepAliveSeconds, link.bindAddress());
  if (rc != MOSQ_ERR_SUCCESS) return failureReason(rc);
  const auto deadline = Clock::now() + kConnectBound;
  for (;;) {
    if (answered_) return std::nullopt;
    if (Clock::now() >= deadline) return "no answer within 10 s";
    rc = mosquitto_loop(link.client, kLoopMs, 1);
    // A broker that refuses the login answers first and closes the connection then.
    if (rc != MOSQ_ERR_SUCCESS && !answered_) {
      closedUnanswered_ = diagnosis_.closedUnanswered(rc);
      return failureReason(rc);
    }
  }
}

void MqttPublisher::closeFirstConnection() {
  mosquitto* client = links_[0]->client;
  if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) return;
  const auto deadline = Clock::now() + kDisconnectBound;
  while (Clock::now() < deadline && mosquitto_loop(client, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

void MqttPublisher::onConnect(mosquitto* /*client*/, void* self, int rc, int /*flags*/,
                              const mosquitto_property* properties) {
  Link& link = *static_cast<Link*>(self);
  MqttPublisher& p = link.owner;
  if (link.index() == 0 && !p.answered_) {
    p.answered_ = true;
    p.connack_ = rc;
  }
  if (rc != 0) {
    link.state.refuse(rc);
    return;
  }
  p.connected(link, properties);
}

void MqttPublisher::connected(Link& link, const mosquitto_property* properties) {
  ConnackLimits limits;
  std::uint8_t maxQos = 2;
  mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &limits.receiveMaximum,
                                false);
  mosquitto_property_read_byte(properties, MQTT_PROP_MAXIMUM_QOS, &maxQos, false);
  mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &limits.maxPacket,
                                false);
  limits.maxQos = maxQos;
  const bool wasUp = link.state.up();
  if (link.state.state() == MqttConnection::State::kConnecting) --connecting_;
  const MqttConnection::Acceptance a = link.state.accept(limits, version_);
  if (!wasUp) {
    ++up_;
    if (!upByBroker_.empty()) ++upByBroker_[link.broker];
  }
  settle(link);
  handOff_.setUp(link.index(), true);
  if (a.qosTooLow) {
    fail("the broker " + brokerName(link) + " takes messages at QoS " +
         std::to_string(link.state.maxQos()) + " at most" +
         (a.again ? " since the reconnection" : " on " + connectionName(link)) + ", below --qos " +
         std::to_string(settings_.qos));
  }
  if (a.reconnected) {
    ++reconnections_;
    lines_.push_back(plan_.connections == 1 ? "reconnected to the broker " + brokerName(link)
                                            : "reconnected " + connectionName(link) +
                                                  " to the broker " + brokerName(link));
    handOff_.reportDropsAtReconnection(link.index(), lines_);  // the count of the outage
  }
  lookAgain(link);  // what waited in its queue
}

void MqttPublisher::onDisconnect(mosquitto* /*client*/, void* self, int /*rc*/) {
  Link& link = *static_cast<Link*>(self);
  link.owner.connectionLost(link);
}

void MqttPublisher::connectionLost(Link& link) {
  // A broker without QoS 2 (NATS, RabbitMQ) closes a 3.1.1 connection at its first QoS 2
  // message; had it ever acknowledged one, the loss would be an outage instead.
  if (version_ == mqtt::MqttVersion::k311 && settings_.qos == 2 && link.state.inFlight() > 0 &&
      !anyAcknowledged_) {
    fail("the broker " + brokerName(link) +
         " closed the connection at the first QoS 2 messages without acknowledging any: "
         "it takes no QoS 2 (NATS and RabbitMQ do not); give --qos 1");
  }
  // An attempt that ends before the broker accepted it (no answer, closed, refused) failed.
  if (link.state.state() == MqttConnection::State::kConnecting) {
    --connecting_;
    ++connectFailures_;
  }
  const MqttConnection::Loss loss = link.state.lose();
  if (loss.wasUp) {
    --up_;
    if (!upByBroker_.empty()) --upByBroker_[link.broker];
    handOff_.setUp(link.index(), false);
  }
  lostMessages_ += loss.lostQos0;
  inFlight_ -= loss.lostQos0;
}

void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int mid, int reason,
                              const mosquitto_property* /*properties*/) {
  Link& link = *static_cast<Link*>(self);
  MqttPublisher& p = link.owner;
  const int kind = link.state.acknowledged(mid);
  if (kind < 0) return;
  --p.inFlight_;
  // A reason of 0x80 or more in a PUBACK, PUBREC or PUBCOMP: the broker refused the message.
  if (reason >= 0x80) {
    ++p.refusals_[reason];
  } else {
    p.anyAcknowledged_ = true;
    if (kind == 1) ++p.acknowledgedDataSets_;
  }
  p.lookAgain(link);
}

void MqttPublisher::onLog(mosquitto* client, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  Link& link = *static_cast<Link*>(self);
  link.owner.diagnosis_.noteLog(client, level, text);
}

void MqttPublisher::lookAgain(Link& link) {
  if (link.lookAgain || !link.mayHoldWork || !link.state.canSend()) return;
  link.lookAgain = true;
  lookAgain_.push_back(link.index());
}

void MqttPublisher::settle(Link& link) {
  if (link.settled) return;
  link.settled = true;
  ++settled_;
}

void MqttPublisher::fail(std::string why) {
  if (!failure_.empty()) return;
  failure_ = std::move(why);
}

void MqttPublisher::pump(Link& link, DataSetQueue& q) {
  MqttConnection& c = link.state;
  while (c.canSend() && failure_.empty() && !q.empty()) {
    QueuedDataSet& d = q.front();
    // The record's topic (--topic), rewritten in place: no allocation once it has held the
    // longest.
    settings_.recordTopic.write(dataTopic_, settings_.topicPrefix, d.node);
    while (d.handedOver < d.messages()) {
      const std::string& topic = d.handedOver == 0 ? dataTopic_ : notificationTopic_;
      const std::string& payload = d.handedOver == 0 ? d.record : d.match;
      const std::uint64_t size =
          publishPacketSize(topic.size(), payload.size(), settings_.qos, version_);
      if (!c.fits(size)) {
        fail("the broker " + brokerName(link) + " takes packets of " +
             std::to_string(c.maxPacket()) + " bytes at most (its Maximum Packet Size); " +
             (d.handedOver == 0 ? "the record" : "the match object") + " of data set " +
             std::to_string(d.seq) + " needs " + std::to_string(size) + "; nothing more was sent");
        return;
      }
      int mid = 0;
      const int rc =
          mosquitto_publish_v5(link.client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), settings_.qos, /*retain=*/false, nullptr);
      // No connection: the event loop sees it on the socket too, and reconnects; the message
      // waits.
      if (mqtt::meansLostConnection(rc)) {
        holdWork(link, true);
        return;
      }
      // Anything else refuses this message for good: going on would stall the feed behind it.
      if (rc != MOSQ_ERR_SUCCESS) {
        fail("cannot publish to the topic " + topic + " of the broker " + brokerName(link) + ": " +
             mosquitto_strerror(rc));
        return;
      }
      c.handedOver(mid, d.handedOver == 0);
      ++inFlight_;
      ++handedOver_;
      ++d.handedOver;
      ++link.handed;
      if (!link.written) {
        link.written = true;
        written_.push_back(&link);
      }
    }
    q.pop();
    // The client holds its own copy now. Beyond a few connections each one's idle slot would keep
    // a record's 25 KiB for its next data set, 500 MB over 20,000 connections; one allocation a
    // data set costs far less (the feed's output reserves the size for it).
    if (q.empty() && plan_.connections > kKeptIdleSlots) q.releaseIdle();
  }
  holdWork(link, !q.empty());
}

void MqttPublisher::holdWork(Link& link, bool holds) {
  if (holds == link.mayHoldWork) return;
  link.mayHoldWork = holds;
  if (holds) {
    ++holding_;
  } else {
    --holding_;
  }
}

void MqttPublisher::takeWork() {
  looking_.swap(lookAgain_);
  for (const std::uint32_t k : looking_) links_[k]->lookAgain = false;
  Lines lines;
  pushesSeen_ = handOff_.take([this](std::uint32_t k, DataSetQueue& q) { pump(*links_[k], q); },
                              looking_, lines_, lines);
  looking_.clear();
  // What was handed over goes out now, not a round later on EPOLLOUT.
  for (Link* link : written_) {
    link->written = false;
    // Several publications of one connection leave in as few segments as they fill, not one
    // segment and one wake-up of the broker each: corked while the client writes them.
    const int fd = link->fd;
    const bool cork = link->handed > 1 && fd >= 0;
    link->handed = 0;
    if (cork) setCork(fd, true);
    flush(*link);
    if (cork && link->fd == fd) setCork(fd, false);  // a broken link's socket is closed
  }
  written_.clear();
  for (const std::string& line : lines) writeDiagnostic(line);
}

void MqttPublisher::flush(Link& link) {
  if (link.fd < 0 || !link.state.up()) return;
  const int rc = mosquitto_loop_write(link.client, 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    broken(link, rc);
    return;
  }
  watch(link);
}

void MqttPublisher::watch(Link& link) {
  const int fd = mosquitto_socket(link.client);
  if (fd < 0 && link.fd >= 0 && !stopping_) {
    // The client closed the socket inside a call that did not report it.
    broken(link, MOSQ_ERR_CONN_LOST);
    return;
  }
  const bool wantWrite = fd >= 0 && mosquitto_want_write(link.client);
  if (fd != link.fd) {
    // Closing a socket takes it out of epoll; one the client still holds is taken out here.
    if (link.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, link.fd, nullptr);
      --open_;
    }
    link.fd = -1;
    link.watchingWrite = false;
    if (fd < 0) return;
    epoll_event event = {};
    event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0U);
    event.data.ptr = &link;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
      link.fd = fd;
      link.watchingWrite = wantWrite;
      ++open_;
    }
    return;
  }
  if (fd < 0 || wantWrite == link.watchingWrite) return;
  epoll_event event = {};
  event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0U);
  event.data.ptr = &link;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) link.watchingWrite = wantWrite;
}

void MqttPublisher::attempt(Link& link) {
  // The client closes its old socket and opens a new one, which may get the old one's number:
  // out of epoll first.
  if (link.fd >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, link.fd, nullptr);
    --open_;
  }
  link.fd = -1;
  link.watchingWrite = false;
  const bool again = link.state.attempted();
  startAttempt(link);
  const int rc =
      again ? mosquitto_reconnect_async(link.client)
            : mosquitto_connect_bind_async(link.client, settings_.broker(link.broker).host.c_str(),
                                           settings_.effectivePort(link.broker), kKeepAliveSeconds,
                                           link.bindAddress());
  if (rc != MOSQ_ERR_SUCCESS) {
    broken(link, rc);
    return;
  }
  watch(link);
}

void MqttPublisher::startAttempt(Link& link) {
  ++connectAttempts_;
  if (link.state.state() != MqttConnection::State::kConnecting) ++connecting_;
  link.state.attempting(Clock::now());
}

void MqttPublisher::broken(Link& link, int rc) {
  const std::string why = mosquitto_strerror(rc);
  MqttConnection& c = link.state;
  if (!c.accepted() && !stopping_) {
    if (c.refusal() != 0) {
      c.setNeverUp("refused: " + connackText(c.refusal()));
    } else if (rc == MOSQ_ERR_KEEPALIVE && c.state() == MqttConnection::State::kConnecting) {
      c.setNeverUp(
          "no answer to CONNECT within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectBound).count()) +
          " s");
    } else {
      c.setNeverUp("the connection ended before any answer to CONNECT (" + why + ")");
    }
    settle(link);
  }
  connectionLost(link);
  const bool wasUp = c.takeUnreportedLoss();
  if (link.fd >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, link.fd, nullptr);
    --open_;
  }
  link.fd = -1;
  link.watchingWrite = false;
  if (stopping_) return;
  if (const int refusal = c.takeRefusal(); refusal != 0) {
    const std::string refused = connackText(refusal);
    if (!c.accepted() && link.index() > 0) {
      // The broker took the first connection and refuses this one: it will not take the fleet.
      fail("the broker " + brokerName(link) + " refused " + connectionName(link) + ": " + refused);
      return;
    }
    // The broker answered, and refused: say why, once for each reason in a row.
    if (c.newRefusal(refused)) {
      lines_.push_back("the broker " + brokerName(link) + " refused the reconnection" +
                       (plan_.connections == 1 ? "" : " of " + connectionName(link)) + ": " +
                       refused + "; retrying");
    }
  }
  // A loss that failed the run (see connectionLost) is no outage to wait out.
  if (!failure_.empty()) return;
  if (wasUp) {
    lines_.push_back("lost " + connectionName(link) + " to the broker " + brokerName(link) + " (" +
                     why + "); reconnecting");
  }
  // Each client draws its own point of the step: many clients lost at one instant come back
  // spread over half a step.
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  due_.emplace(Clock::now() + c.nextDelay(draw(jitter_)), link.index());
}

void MqttPublisher::serve(const std::vector<std::pair<Link*, std::uint32_t>>& ready) {
  for (const auto& [link, events] : ready) {
    if (link->fd < 0) continue;  // broken earlier in this round
    int rc = MOSQ_ERR_SUCCESS;
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
      rc = mosquitto_loop_read(link->client, kReadPackets);
      // TLS may hold decrypted bytes the socket no longer shows.
      const auto* tls = static_cast<const SSL*>(mosquitto_ssl_get(link->client));
      while (rc == MOSQ_ERR_SUCCESS && tls != nullptr && mosquitto_socket(link->client) >= 0 &&
             SSL_pending(tls) > 0)
        rc = mosquitto_loop_read(link->client, kReadPackets);
    }
    if (rc == MOSQ_ERR_SUCCESS && (events & EPOLLOUT) != 0 && mosquitto_socket(link->client) >= 0)
      rc = mosquitto_loop_write(link->client, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      broken(*link, rc);
      continue;
    }
    watch(*link);
  }
}

bool MqttPublisher::attemptDue(Clock::time_point now) {
  const auto bound = Clock::now() + kAttemptTime;
  int started = 0;
  // At the bound of attempts under way the next answer (a socket event) or the check of overdue
  // attempts (once a second) makes room.
  while (!due_.empty() && due_.top().first <= now && connecting_ < kConnectingAtOnce) {
    // The clock is read every 16 attempts: a fast connect() costs less than reading it.
    if (started % 16 == 15 && Clock::now() >= bound) return true;
    Link& link = *links_[due_.top().second];
    due_.pop();
    if (link.state.state() == MqttConnection::State::kUp ||
        link.state.state() == MqttConnection::State::kConnecting || stopping_ || !failure_.empty())
      continue;
    attempt(link);
    ++started;
  }
  return false;
}

void MqttPublisher::publishSnapshot() {
  {
    const std::lock_guard<std::mutex> lock(snapshotMutex_);
    Snapshot& s = snapshot_;
    s.counts.acknowledged = acknowledgedDataSets_;
    s.counts.inFlight = inFlight_;
    s.counts.up = up_;
    s.counts.upByBroker = upByBroker_;
    s.counts.connectAttempts = connectAttempts_;
    s.counts.connectFailures = connectFailures_;
    s.counts.reconnections = reconnections_;
    s.handedOver = handedOver_;
    s.lostMessages = lostMessages_;
    if (s.refusals != refusals_) s.refusals = refusals_;
    if (s.failure.size() != failure_.size()) s.failure = failure_;
    s.settled = settled_ == plan_.connections;
    s.pushes = pushesSeen_;
    s.counts.queued = handOff_.queued();
    s.counts.dropped = handOff_.dropped();
  }
  changed_.notify_all();
}

void MqttPublisher::run() {
  std::vector<epoll_event> events(kEpollEvents);
  std::vector<std::pair<Link*, std::uint32_t>> ready;
  ready.reserve(kEpollEvents);
  auto nextMisc = Clock::now() + kMiscInterval;
  bool disconnecting = false;
  Clock::time_point disconnectDeadline;
  Clock::time_point lastTake;
  constexpr auto kNever = Clock::time_point::max();
  auto takeAt = kNever;  // a wake-up waits for its tick
  bool moreDue = false;  // attempts due beyond the last round's bound
  bool ticking = false;  // the last take found fresh data sets: the hand-off is armed
  for (;;) {
    auto now = Clock::now();
    if (disconnecting && (open_ == 0 || now >= disconnectDeadline)) break;
    auto until = nextMisc;
    // At the bound of attempts under way, an answer (a socket event) makes room, not the clock.
    if (!due_.empty() && connecting_ < kConnectingAtOnce) until = std::min(until, due_.top().first);
    if (disconnecting) until = std::min(until, disconnectDeadline);
    until = std::min(until, takeAt);
    if (moreDue || !lookAgain_.empty()) until = now;
    const timespec timeout = waitFor(until - now);
    int n = 0;
    if (ticking && holding_ == 0 && !stopping_) {
      // Data sets keep coming and no window is full: the round sleeps until its tick on the
      // eventfd alone (urgent work still wakes it at once), then reads every socket that became
      // ready meanwhile, so that the acknowledgements of a tick cost one wake-up with the take
      // instead of one each. An acknowledgement waits at most a tick (2 ms) to be read; a
      // connection whose queue waits for its window (holding_) keeps the loop on its sockets.
      pollfd wake = {handOff_.wakeFd(), POLLIN, 0};
      ppoll(&wake, 1, &timeout, nullptr);
      const timespec none = {};
      n = waitForEvents(epoll_, events.data(), kEpollEvents, none);
    } else {
      n = waitForEvents(epoll_, events.data(), kEpollEvents, timeout);
    }
    if (n < 0) n = 0;  // EINTR: a signal; the round looks at everything anyway
    ready.clear();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        handOff_.drainWake();
        woken = true;
        continue;
      }
      const std::uint32_t mask = events[i].events;
      ready.emplace_back(static_cast<Link*>(events[i].data.ptr), mask);
    }
    serve(ready);
    now = Clock::now();
    if (woken) {
      if (handOff_.urgent()) {
        takeAt = now;
      } else if (takeAt == kNever) {
        takeAt = std::max(now, lastTake + kTakeTick);
      }
    }
    if (!lookAgain_.empty() || now >= takeAt) {
      takeAt = kNever;
      lastTake = now;
      takeWork();
      // An armed hand-off wakes nobody for the next data sets: the loop takes again on its own
      // a tick later, and sees then whether they still come.
      ticking = handOff_.armed();
      if (ticking) takeAt = lastTake + kTakeTick;
    }
    moreDue = attemptDue(now);
    if (now >= nextMisc) {
      nextMisc = now + kMiscInterval;
      for (const auto& link : links_) {
        if (link->fd < 0) continue;
        if (link->state.overdue(now, kConnectBound) && !disconnecting) {
          broken(*link, MOSQ_ERR_KEEPALIVE);  // no CONNACK in time: the next attempt closes it
          continue;
        }
        const int rc = mosquitto_loop_misc(link->client);
        if (rc != MOSQ_ERR_SUCCESS) {
          broken(*link, rc);
          continue;
        }
        watch(*link);
      }
    }
    if (stopping_ && !disconnecting) {
      disconnecting = true;
      disconnectDeadline = now + kDisconnectBound;
      for (const auto& link : links_) {
        if (link->state.up()) {
          mosquitto_disconnect(link->client);
          watch(*link);
        } else if (link->fd >= 0) {
          // An attempt under way ends here: nothing of it is to be waited for.
          epoll_ctl(epoll_, EPOLL_CTL_DEL, link->fd, nullptr);
          link->fd = -1;
          --open_;
        }
      }
    }
    if (!failure_.empty() && !failureTold_) {
      failureTold_ = true;
      handOff_.fail();
      stop_.request_stop();
    }
    // The lines of the round, when no take wrote them.
    for (const std::string& line : lines_) writeDiagnostic(line);
    lines_.clear();
    publishSnapshot();
  }
  publishSnapshot();
}

void MqttPublisher::publish(std::uint32_t connection, std::uint32_t node, std::uint64_t seq,
                            std::string& record, std::string& match, const std::stop_token& stop) {
  handOff_.push(connection, node, seq, record, match, stop);
}

std::vector<std::string> MqttPublisher::neverUpLines() const {
  const auto now = Clock::now();
  // The cause of each connection never accepted; an attempt still waiting for its CONNACK is
  // named by its wait so far, and a run of them by the shortest, which holds for all.
  struct Cause {
    std::vector<std::uint32_t> indices;  // in a row among the connections of one address
    std::string text;
    std::optional<Clock::duration> wait;  // an attempt under way
  };
  // With several addresses, a run is of one address's connections, k, k + A, k + 2A ...: the
  // connections in a row of the whole list go to different brokers.
  const auto brokers = static_cast<std::uint32_t>(settings_.brokerCount());
  std::vector<std::pair<std::uint32_t, Cause>> causes;  // by address
  for (std::uint32_t b = 0; b < brokers; ++b) {
    bool runOpen = false;
    for (std::uint32_t k = b; k < links_.size(); k += brokers) {
      const MqttConnection& c = links_[k]->state;
      if (c.accepted()) {
        runOpen = false;
        continue;
      }
      Cause cause{{k}, "", std::nullopt};
      if (c.state() == MqttConnection::State::kConnecting) {
        cause.wait = c.waited(now);
      } else if (!c.neverUp().empty()) {
        cause.text = c.neverUp();
      } else {
        cause.text = c.attempted() ? "no connection" : "not opened before the run ended";
      }
      if (runOpen) {
        Cause& last = causes.back().second;
        if (last.text == cause.text && last.wait.has_value() == cause.wait.has_value()) {
          last.indices.push_back(k);
          if (cause.wait) last.wait = std::min(*last.wait, *cause.wait);
          continue;
        }
      }
      causes.emplace_back(b, std::move(cause));
      runOpen = true;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [broker, cause] : causes) {
    std::string text = cause.text;
    if (cause.wait) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f",
                    std::chrono::duration<double>(*cause.wait).count());
      text = std::string("no answer to CONNECT within ") + seconds + " s";
    }
    const std::vector<std::uint32_t>& k = cause.indices;
    const auto number = [](std::uint32_t index) { return std::to_string(index + 1); };
    std::string which;
    if (k.size() == 1) {
      which = "connection " + number(k.front());
    } else if (brokers == 1) {
      which = "connections " + number(k.front()) + "-" + number(k.back());
    } else {
      // "2, 4" or "2, 4, ..., 10": the first two give the step, the number of addresses.
      which = "connections " + number(k[0]) + ", " + number(k[1]) +
              (k.size() == 2 ? ""
                             : std::string(k.size() > 3 ? ", ...," : ",") + " " + number(k.back()));
    }
    std::string line = which;
    line += " of " + std::to_string(plan_.connections) + " never came up at the broker ";
    line += settings_.brokerName(broker);
    line += ": ";
    line += text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> MqttPublisher::neverUp() const {
  if (!loopRunning()) return neverUpLines();
  // The loop's state is the loop's to read: asked of it, between two of its rounds.
  std::promise<std::vector<std::string>> answer;
  std::future<std::vector<std::string>> lines = answer.get_future();
  const_cast<PublishHandOff&>(handOff_).post([&] { answer.set_value(neverUpLines()); });
  return lines.get();
}

std::uint64_t MqttPublisher::drain(std::chrono::milliseconds timeout, const std::stop_token& cut) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(snapshotMutex_);
  // The event loop notifies after every round; the feed's stop does not cut the drain short (a
  // second signal does, through `cut`), a failure does. The snapshot counts once the loop has
  // taken every data set pushed (none comes after the drain started).
  // A connection still to come up holds the drain too: a run that ends before its attempt would
  // call it never opened. Not after a stop, which asks for no more connections.
  const std::uint64_t pushes = handOff_.pushes();
  changed_.wait_until(lock, cut, deadline, [&] {
    const Snapshot& s = snapshot_;
    return (s.pushes == pushes && s.counts.inFlight == 0 && s.counts.queued == 0 &&
            (s.settled || stop_.stop_requested())) ||
           !s.failure.empty();
  });
  return snapshot_.counts.inFlight + handOff_.pendingMessages();
}

std::uint64_t MqttPublisher::dropped() const { return handOff_.dropped(); }

MqttPublisher::Counts MqttPublisher::counts() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_.counts;
}

std::uint64_t MqttPublisher::lostMessages() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_.lostMessages;
}

std::uint64_t MqttPublisher::handedOver() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_.handedOver;
}

std::uint64_t MqttPublisher::acknowledgedDataSets() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_.counts.acknowledged;
}

std::vector<MqttPublisher::Refusal> MqttPublisher::refusals() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  std::vector<Refusal> out;
  for (const auto& [reason, messages] : snapshot_.refusals) out.push_back({reason, messages});
  return out;
}

std::optional<std::string> MqttPublisher::failure() const {
  const std::lock_guard<std::mutex> lock(snapshotMutex_);
  if (snapshot_.failure.empty()) return std::nullopt;
  return snapshot_.failure;
}

void MqttPublisher::disconnect() {
  if (!thread_.joinable()) return;
  handOff_.post([this] { stopping_ = true; });
  thread_.join();
  // Lines of the last round, if the thread ended before writing them.
  for (const std::string& line : lines_) writeDiagnostic(line);
  lines_.clear();
}

}  // namespace sensornet::feed
