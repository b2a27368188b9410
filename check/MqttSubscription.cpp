// SPDX-License-Identifier: MIT
#include "check/MqttSubscription.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "check/Diagnostic.h"
#include "mqtt/Backoff.h"
#include "mqtt/ClientSetup.h"
#include "src/Fleet.h"
#include "src/StandardOutput.h"

namespace sensornet::check {
namespace {

using Clock = std::chrono::steady_clock;

using mqtt::kAnswerBound;
using mqtt::kDisconnectBound;
using mqtt::kKeepAliveSeconds;
// How long one round of the client's loop waits for traffic; a stop wakes it at once.
constexpr int kLoopMs = 1000;
// The Receive Maximum announced in CONNECT under MQTT 5: the most, 65535 (every packet
// identifier in flight at once). libmosquitto's client announces 20 by default and takes the
// number as a hard limit: it counts each inbound QoS 2 flow from the PUBLISH until its PUBCOMP
// goes out, and the PUBLISH that finds 20 unfinished ends the connection as a protocol error.
// mosquitto 2.0.11 does not keep to the limit it is given. It spends one unit of its send quota
// on every message it inserts for the client, queued ones too (at 0 already, no spend), gives
// one back on each PUBCOMP while it moves a queued message into flight for free, and so, once
// the client falls behind, its quota says room while the full 20 are in flight: a new message
// goes straight out as the 21st. On a reconnection it moves every queued message into flight
// while its quota is above 0, without spending any: a session that was away gets its whole
// backlog at once. A clean session lost so loses what was in flight and queued; a persistent
// one is sent the same over-full window again at each reconnection and never gets through.
// QoS 1 is not hit (the client gives the unit back as it sends the PUBACK) and neither is
// 3.1.1 (the client counts nothing). At 65535 no broker can overrun the client's count, since
// two flows in flight never share a packet identifier, and the client still answers each
// PUBLISH at once, so the broker's window drains as fast as before. The backlog of a checker
// behind is then all in flight, in packets waiting for the connection: Debian's mosquitto 2.0.11
// drops every packet past max_queued_messages there (PUBRELs too, and a flow so cut never ends),
// so the broker must be set to keep them (the manual says how).
constexpr int kReceiveMaximum = 65535;

void wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace

namespace {

std::vector<mqtt::BrokerAddress> listOf(const mqtt::MqttSettings& settings) {
  std::vector<mqtt::BrokerAddress> list;
  for (std::size_t i = 0; i < settings.brokerCount(); ++i) list.push_back(settings.broker(i));
  return list;
}

mqtt::MqttSettings at(mqtt::MqttSettings settings, const mqtt::BrokerAddress& address) {
  settings.host = address.host;
  settings.port = address.port;
  return settings;
}

}  // namespace

MqttSubscription::MqttSubscription(const mqtt::MqttSettings& settings, std::size_t address,
                                   bool failover, std::string session, Handler handler)
    : settings_(at(settings, settings.broker(address))),
      list_(listOf(settings)),
      address_(address),
      failover_(failover),
      session_(std::move(session)),
      handler_(std::move(handler)),
      dataFilter_(settings.recordTopic.filter(settings.topicPrefix)),
      notificationFilter_(fleet::notificationFilter(settings.topicPrefix)),
      version_(settings.version) {}

MqttSubscription::~MqttSubscription() {
  stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

std::string MqttSubscription::brokerName() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return settings_.brokerName();
}

mqtt::MqttVersion MqttSubscription::version() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

std::optional<std::string> MqttSubscription::failure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.empty()) return std::nullopt;
  return failure_;
}

std::string MqttSubscription::failureReason(int rc) {
  const int saved = errno;  // the lock below must not change what the call left
  const std::lock_guard<std::mutex> lock(mutex_);
  errno = saved;
  return diagnosis_.failureReason(rc, settings_);
}

int MqttSubscription::connectOnce() {
  mqtt::MqttVersion version = mqtt::MqttVersion::k5;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
  }
  if (session_.empty() || version != mqtt::MqttVersion::k5)
    return mosquitto_connect(client_, settings_.host.c_str(), settings_.effectivePort(),
                             kKeepAliveSeconds);
  // Every connection carries the expiry: one without it would end the session at its loss.
  mosquitto_property* properties = nullptr;
  int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                        kSessionExpirySeconds);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_bind_v5(client_, settings_.host.c_str(), settings_.effectivePort(),
                                   kKeepAliveSeconds, nullptr, properties);
  mosquitto_property_free_all(&properties);
  return rc;
}

std::optional<std::string> MqttSubscription::awaitConnack() {
  const auto answered = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  };
  int rc = connectOnce();
  if (rc != MOSQ_ERR_SUCCESS) return failureReason(rc);
  const auto deadline = Clock::now() + kAnswerBound;
  for (;;) {
    if (answered()) return std::nullopt;
    if (Clock::now() >= deadline) return "no answer within 10 s";
    rc = mosquitto_loop(client_, 100, 1);
    // A broker that refuses the login answers first and closes the connection then.
    if (rc != MOSQ_ERR_SUCCESS && !answered()) {
      const std::string why = failureReason(rc);  // before the lock below can change errno
      const std::lock_guard<std::mutex> lock(mutex_);
      closedUnanswered_ = diagnosis_.closedUnanswered(rc);
      return why;
    }
  }
}

std::optional<std::string> MqttSubscription::start(std::optional<std::string>& password) {
  const std::string failed = "cannot subscribe at the broker " + settings_.brokerName() + ": ";
  mqtt::initMqttLibrary();
  const std::string id = session_.empty() ? settings_.defaultClientId() : session_;
  client_ = mosquitto_new(id.c_str(), /*clean_session=*/session_.empty(), this);
  if (client_ == nullptr) {
    wipe(password);
    return failed + std::strerror(errno);
  }
  mosquitto_threaded_set(client_, true);
  mosquitto_connect_v5_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_subscribe_callback_set(client_, onSubscribe);
  mosquitto_message_callback_set(client_, onMessage);
  mosquitto_log_callback_set(client_, onLog);
  if (auto error = mqtt::configureClient(client_, settings_, version_, password))
    return failed + *error;
  // Announced only under MQTT 5; 3.1.1 has no such property, and after a fallback it goes unused.
  const int receive = mosquitto_int_option(client_, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
  if (receive != MOSQ_ERR_SUCCESS)
    return failed + "the Receive Maximum: " + mosquitto_strerror(receive);

  std::optional<std::string> error = awaitConnack();
  int refused = 0;
  bool closed = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused = connack_;
    closed = error.has_value() && closedUnanswered_;
  }
  if (error && !closed) return failed + *error;
  if (version_ == mqtt::MqttVersion::k5 &&
      (closed || refused == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    // NATS answers so, and RabbitMQ 3.10 closes the socket unanswered: the same connection once
    // more, in the older protocol. Only at the first connection, so never at a broker that took
    // MQTT 5 before; once only, as version_ is 3.1.1 after it.
    writeDiagnostic("the broker " + settings_.brokerName() +
                    (closed ? " closed the connection to an MQTT 5 CONNECT unanswered"
                            : " does not take MQTT 5") +
                    "; connecting again with MQTT 3.1.1");
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      version_ = mqtt::MqttVersion::k311;
      answered_ = false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (auto again = awaitConnack()) return failed + *again;
    const std::lock_guard<std::mutex> lock(mutex_);
    refused = connack_;
  } else if (error) {
    return failed + *error;
  }
  if (refused != 0) return failed + mqtt::connackText(refused, version_);

  // onConnect sent the SUBSCRIBE; its SUBACK comes through the same loop.
  const auto deadline = Clock::now() + kAnswerBound;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!grantFailure_.empty()) return failed + grantFailure_;
      if (subscribed_) break;
    }
    if (Clock::now() >= deadline) return failed + "no SUBACK within 10 s";
    const int rc = mosquitto_loop(client_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) return failed + failureReason(rc);
  }
  // The log serves only the diagnosis of a failed start. Once set, libmosquitto writes a line
  // for every packet in and out (two for each message at QoS 1: a malloc, a vsnprintf and a lock
  // each), work a plain subscriber does not do.
  mosquitto_log_callback_set(client_, nullptr);
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

int MqttSubscription::subscribe() {
  char* filters[] = {const_cast<char*>(dataFilter_.c_str()),
                     const_cast<char*>(notificationFilter_.c_str())};
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(client_, &mid, 2, filters, settings_.qos, 0, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) subscribeMid_ = mid;
  return rc;
}

void MqttSubscription::onConnect(mosquitto* /*client*/, void* self, int rc, int flags,
                                 const mosquitto_property* /*properties*/) {
  auto* s = static_cast<MqttSubscription*>(self);
  {
    const std::lock_guard<std::mutex> lock(s->mutex_);
    if (!s->answered_) {
      s->answered_ = true;
      s->connack_ = rc;
    }
    s->lastRefusal_ = rc;
    s->connected_ = rc == 0;
    // Bit 0 of the CONNACK flags: the broker kept the session (and its subscriptions).
    s->sessionPresent_ = rc == 0 && (flags & 1) != 0;
    // Subscribing again is harmless when the session kept the subscription, and needed when
    // the broker lost it (a restart without persistence, or a clean session).
    if (rc == 0) s->subscribe();
  }
  s->changed_.notify_all();
}

void MqttSubscription::onDisconnect(mosquitto* /*client*/, void* self, int /*rc*/) {
  auto* s = static_cast<MqttSubscription*>(self);
  {
    const std::lock_guard<std::mutex> lock(s->mutex_);
    s->connected_ = false;
  }
  s->changed_.notify_all();
}

void MqttSubscription::onSubscribe(mosquitto* /*client*/, void* self, int mid, int count,
                                   const int* granted) {
  auto* s = static_cast<MqttSubscription*>(self);
  {
    const std::lock_guard<std::mutex> lock(s->mutex_);
    if (mid != s->subscribeMid_) return;
    for (int i = 0; i < count; ++i) {
      // A grant of 0x80 or more refuses the filter; a lower QoS than asked for is no better, as
      // the messages would come at that QoS.
      if (granted[i] >= 0x80 || granted[i] < s->settings_.qos) {
        const std::string& filter = i == 0 ? s->dataFilter_ : s->notificationFilter_;
        std::string why =
            granted[i] >= 0x80
                ? "it refused the subscription to " + filter + " (" +
                      (s->version_ == mqtt::MqttVersion::k5 ? mosquitto_reason_string(granted[i])
                                                            : "failure") +
                      ")"
                : "it granted QoS " + std::to_string(granted[i]) + " on " + filter +
                      ", below --qos " + std::to_string(s->settings_.qos);
        if (s->subscribed_) {
          if (s->failure_.empty())
            s->failure_ =
                "the broker " + s->settings_.brokerName() + " after the reconnection: " + why;
        } else if (s->grantFailure_.empty()) {
          s->grantFailure_ = std::move(why);
        }
      }
    }
    if (s->grantFailure_.empty()) s->subscribed_ = true;
  }
  s->changed_.notify_all();
}

void MqttSubscription::onMessage(mosquitto* /*client*/, void* self,
                                 const mosquitto_message* message) {
  const auto arrival = std::chrono::system_clock::now();
  auto* s = static_cast<MqttSubscription*>(self);
  s->handler_(message->topic,
              std::string_view(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(std::max(message->payloadlen, 0))),
              arrival, message->retain, message->qos);
}

void MqttSubscription::onLog(mosquitto* client, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* s = static_cast<MqttSubscription*>(self);
  const std::lock_guard<std::mutex> lock(s->mutex_);
  s->diagnosis_.noteLog(client, level, text);
}

void MqttSubscription::run() {
  unsigned retries = 0;  // attempts since the last connection came up, for the back-off
  // A checker restarted beside others draws apart from them.
  std::minstd_rand jitter(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()) ^
                          static_cast<std::uint32_t>(getpid()));
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  bool linkUp = true;
  bool wasConnected = true;
  bool moved = false;  // to another address since the last connection
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (linkUp) {
      lock.unlock();
      const int rc = mosquitto_loop(client_, kLoopMs, 1);
      lock.lock();
      if (stopping_) break;
      if (!connected_ && lastRefusal_ != 0) {
        writeDiagnostic("the broker " + settings_.brokerName() + " refused the reconnection: " +
                        mqtt::connackText(lastRefusal_, version_) + "; retrying");
        lastRefusal_ = 0;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        linkUp = false;
        connected_ = false;
        if (wasConnected)
          writeDiagnostic("lost the connection to the broker " + settings_.brokerName() + " (" +
                          mosquitto_strerror(rc) + "); reconnecting");
        wasConnected = false;
        continue;
      }
      if (connected_ && !wasConnected) {
        writeDiagnostic("reconnected to the broker " + settings_.brokerName() +
                        (session_.empty()  ? ""
                         : sessionPresent_ ? " (the session was kept)"
                         : moved           ? " (a new session there; subscribed again)"
                                 : " (the broker had lost the session; subscribed again)"));
        wasConnected = true;
        moved = false;
        retries = 0;
      }
      continue;
    }
    if (failover_ && list_.size() > 1 && retries >= kAttemptsPerAddress) {
      // The address stays away: the next one, from the back-off's first step.
      const std::string away = settings_.brokerName();
      address_ = (address_ + 1) % list_.size();
      settings_.host = list_[address_].host;
      settings_.port = list_[address_].port;
      writeDiagnostic("the broker " + away + " stays away; subscribing through the next address " +
                      settings_.brokerName());
      moved = true;
      retries = 0;
    }
    if (changed_.wait_for(lock, mqtt::backoffDelay(retries, draw(jitter)),
                          [this] { return stopping_; }))
      break;
    lock.unlock();
    const int rc = connectOnce();
    lock.lock();
    if (rc == MOSQ_ERR_SUCCESS) linkUp = true;
    // The step doubles after every attempt; a successful connection sets it back to the first.
    ++retries;
  }
}

void MqttSubscription::stop(const std::stop_token& cut) {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The DISCONNECT wakes the loop, so the thread ends without waiting out a round of it; what
  // it left unwritten, this thread writes after it.
  const bool sent = mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS;
  thread_.join();
  if (!sent) return;
  const auto deadline = Clock::now() + kDisconnectBound;
  // Rounds of 100 ms: a cut is seen within one.
  while (!cut.stop_requested() && Clock::now() < deadline &&
         mosquitto_loop(client_, 100, 1) == MOSQ_ERR_SUCCESS) {
  }
}

}  // namespace sensornet::check
