// SPDX-License-Identifier: MIT
#include "MqttPublisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <utility>

#include "Diagnostic.h"
#include "StopSignal.h"

namespace sensornet::feed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// How long the first connection may take to be answered.
constexpr auto kConnectBound = std::chrono::seconds(10);
// How long one round of the client's loop waits for traffic; also how promptly the thread sees
// that it is to stop.
constexpr int kLoopMs = 100;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
// How long a clean disconnect may take.
constexpr auto kDisconnectBound = std::chrono::seconds(2);

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

MqttPublisher::MqttPublisher(const mqtt::MqttSettings& settings, std::string_view subscriber)
    : settings_(settings),
      dataTopic_(settings.topicPrefix),
      notificationTopic_(settings.topicPrefix + "/" + std::string(subscriber) + "/notification"),
      queue_(settings.queue),
      version_(settings.version) {}

MqttPublisher::~MqttPublisher() {
  disconnect();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

std::optional<std::string> MqttPublisher::connect(std::optional<std::string>& password) {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  mqtt::initMqttLibrary();
  client_ = mosquitto_new(settings_.defaultClientId().c_str(), /*clean_session=*/true, this);
  if (client_ == nullptr) {
    if (password) wipe(*password);
    return failed + std::strerror(errno);
  }
  mosquitto_threaded_set(client_, true);
  mosquitto_connect_v5_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_publish_v5_callback_set(client_, onPublish);
  mosquitto_log_callback_set(client_, onLog);
  // The window is ours, never above what the broker takes; the client sends what it is given
  // at once.
  mosquitto_max_inflight_messages_set(client_, 0);
  if (auto error = mqtt::configureClient(client_, settings_, version_, password))
    return failed + *error;

  if (auto error = awaitConnack()) return failed + *error;
  int refused = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused = connack_;
  }
  if (version_ == mqtt::MqttVersion::k5 && refused == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    // NATS and RabbitMQ answer so: the same connection once more, in the older protocol.
    writeDiagnostic("the broker " + settings_.brokerName() +
                    " does not take MQTT 5; connecting again with MQTT 3.1.1");
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      version_ = mqtt::MqttVersion::k311;
      answered_ = false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (auto error = awaitConnack()) return failed + *error;
    const std::lock_guard<std::mutex> lock(mutex_);
    refused = connack_;
  }
  if (refused != 0) return failed + connackText(refused);
  int maxQos = 2;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    maxQos = maxQos_;
  }
  if (settings_.qos > maxQos) {
    closeFirstConnection();
    return failed + "it takes messages at QoS " + std::to_string(maxQos) +
           " at most (its Maximum QoS), below --qos " + std::to_string(settings_.qos);
  }
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

std::string MqttPublisher::failureReason(int rc) {
  const int saved = errno;  // the lock below must not change what the call left
  const std::lock_guard<std::mutex> lock(mutex_);
  errno = saved;
  return diagnosis_.failureReason(rc, settings_);
}

std::optional<std::string> MqttPublisher::awaitConnack() {
  const auto answered = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  };
  int rc = mosquitto_connect(client_, settings_.host.c_str(), settings_.effectivePort(),
                             kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return failureReason(rc);
  const auto deadline = Clock::now() + kConnectBound;
  for (;;) {
    if (answered()) return std::nullopt;
    if (Clock::now() >= deadline) return "no answer within 10 s";
    rc = mosquitto_loop(client_, kLoopMs, 1);
    // A broker that refuses the login answers first and closes the connection then.
    if (rc != MOSQ_ERR_SUCCESS && !answered()) return failureReason(rc);
  }
}

void MqttPublisher::closeFirstConnection() {
  if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) return;
  const auto deadline = Clock::now() + kDisconnectBound;
  while (Clock::now() < deadline && mosquitto_loop(client_, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

void MqttPublisher::onConnect(mosquitto* /*client*/, void* self, int rc, int /*flags*/,
                              const mosquitto_property* properties) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (!publisher->answered_) {
      publisher->answered_ = true;
      publisher->connack_ = rc;
    }
    publisher->connected_ = rc == 0;
    if (rc == 0) publisher->connected(properties);
    publisher->lastRefusal_ = rc;
  }
  publisher->changed_.notify_all();
}

void MqttPublisher::connected(const mosquitto_property* properties) {
  // What MQTT 5 assumes of a CONNACK without the property; MQTT 3.1.1 has no properties.
  std::uint16_t receiveMaximum = 65535;
  std::uint8_t maxQos = 2;
  std::uint32_t maxPacket = 0;
  mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
  mosquitto_property_read_byte(properties, MQTT_PROP_MAXIMUM_QOS, &maxQos, false);
  mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false);
  maxQos_ = maxQos;
  maxPacket_ = maxPacket;
  if (settings_.qos == 0) {
    window_ = kQos0Window;
  } else if (version_ == mqtt::MqttVersion::k5) {
    window_ = receiveMaximum;  // never 0: the library refuses a CONNACK that says 0
  } else {
    window_ = settings_.maxInflight;
  }
  // A broker restarted with a lower Maximum QoS takes no more of this run.
  if (settings_.qos > maxQos_ && failure_.empty() && accepted_) {
    failure_ = "the broker " + settings_.brokerName() + " takes messages at QoS " +
               std::to_string(maxQos_) + " at most since the reconnection, below --qos " +
               std::to_string(settings_.qos);
    requestStop();
  }
  accepted_ = true;
}

void MqttPublisher::onDisconnect(mosquitto* /*client*/, void* self, int /*rc*/) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    publisher->connectionLost();
  }
  publisher->changed_.notify_all();
}

void MqttPublisher::connectionLost() {
  connected_ = false;
  // A broker without QoS 2 (NATS, RabbitMQ) closes a 3.1.1 connection at its first QoS 2
  // message; had it ever acknowledged one, the loss would be an outage instead.
  if (version_ == mqtt::MqttVersion::k311 && settings_.qos == 2 && inFlight_ > 0 &&
      !anyAcknowledged_ && failure_.empty()) {
    failure_ = "the broker " + settings_.brokerName() +
               " closed the connection at the first QoS 2 messages without acknowledging any: "
               "it takes no QoS 2 (NATS and RabbitMQ do not); give --qos 1";
    requestStop();
  }
  // QoS 0 messages not yet written are gone with the connection; QoS 1 and 2 messages stay
  // with the client, which sends them again after the reconnection.
  if (settings_.qos == 0) {
    lostMessages_ += inFlight_;
    inFlight_ = 0;
  }
}

void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int mid, int reason,
                              const mosquitto_property* /*properties*/) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (publisher->inFlight_ > 0) --publisher->inFlight_;
    // A reason of 0x80 or more in a PUBACK, PUBREC or PUBCOMP: the broker refused the message.
    if (reason >= 0x80) {
      ++publisher->refusals_[reason];
    } else {
      publisher->anyAcknowledged_ = true;
      if (publisher->recordMid_[static_cast<std::uint16_t>(mid)])
        ++publisher->acknowledgedDataSets_;
    }
  }
  publisher->changed_.notify_all();
}

void MqttPublisher::onLog(mosquitto* client, void* self, int level, const char* text) {
  // Only errors are kept; the client logs other lines while pump() holds the lock.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->diagnosis_.noteLog(client, level, text);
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

void MqttPublisher::pump() {
  while (connected_ && failure_.empty() && !queue_.empty() && inFlight_ < window_) {
    QueuedDataSet& d = queue_.front();
    // The record's topic, rewritten in place: no allocation once it has held the longest.
    char digits[10];
    const char* const end = std::to_chars(digits, digits + sizeof digits, d.node).ptr;
    dataTopic_.assign(settings_.topicPrefix)
        .append("/N")
        .append(digits, static_cast<std::size_t>(end - digits))
        .append("/data");
    while (d.handedOver < d.messages()) {
      const std::string& topic = d.handedOver == 0 ? dataTopic_ : notificationTopic_;
      const std::string& payload = d.handedOver == 0 ? d.record : d.match;
      if (maxPacket_ != 0 && packetSize(topic, payload.size()) > maxPacket_) {
        failure_ = "the broker " + settings_.brokerName() + " takes packets of " +
                   std::to_string(maxPacket_) + " bytes at most (its Maximum Packet Size); " +
                   (d.handedOver == 0 ? "the record" : "the match object") + " of data set " +
                   std::to_string(d.seq) + " needs " +
                   std::to_string(packetSize(topic, payload.size())) + "; nothing more was sent";
        requestStop();
        changed_.notify_all();
        return;
      }
      int mid = 0;
      const int rc =
          mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), settings_.qos, /*retain=*/false, nullptr);
      // No connection: the loop thread notices too, and reconnects; the message waits.
      if (mqtt::meansLostConnection(rc)) {
        connectionLost();
        changed_.notify_all();
        return;
      }
      // Anything else refuses this message for good: going on would stall the feed behind it.
      if (rc != MOSQ_ERR_SUCCESS) {
        failure_ = "cannot publish to the topic " + topic + " of the broker " +
                   settings_.brokerName() + ": " + mosquitto_strerror(rc);
        requestStop();
        changed_.notify_all();
        return;
      }
      ++inFlight_;
      ++handedOver_;
      recordMid_[static_cast<std::uint16_t>(mid)] = d.handedOver == 0;
      ++d.handedOver;
    }
    queue_.pop();
  }
}

void MqttPublisher::publish(std::uint32_t node, std::uint64_t seq, std::string_view record,
                            std::string_view match) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Connected but the window is full: wait for acknowledgements rather than drop. A broker that
  // stops answering would hold this wait for good, so it also ends at a stop, which it looks at
  // every kStopPollInterval; the data set then waits in the queue for the drain.
  while (connected_ && inFlight_ >= window_ && failure_.empty() && !stopRequested())
    changed_.wait_for(lock, kStopPollInterval);
  if (!failure_.empty()) return;
  // At most one line a second: an outage at a short period drops many data sets a second.
  if (queue_.push(node, seq, record, match) && Clock::now() >= nextDropLine_) reportDrops();
  pump();
}

void MqttPublisher::reportDrops() {
  writeDiagnostic("the queue of " + std::to_string(queue_.capacity()) +
                  " data sets is full; dropped " + std::to_string(queue_.dropped()) +
                  " data sets so far");
  reportedDrops_ = queue_.dropped();
  nextDropLine_ = Clock::now() + std::chrono::seconds(1);
}

void MqttPublisher::lost(const std::string& reason) {
  writeDiagnostic("lost the connection to the broker " + settings_.brokerName() + " (" + reason +
                  "); reconnecting");
}

void MqttPublisher::run() {
  auto retry = kFirstRetry;
  bool linkUp = true;  // a socket is open, though the broker may not have answered yet
  bool wasConnected = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (linkUp) {
      lock.unlock();
      const int rc = mosquitto_loop(client_, kLoopMs, 1);
      lock.lock();
      if (stopping_) break;  // a disconnect() is under way: the end of the link is no loss
      if (!connected_ && lastRefusal_ != 0) {
        // The broker answered, and refused: say why, once for each reason in a row.
        const std::string why = connackText(lastRefusal_);
        lastRefusal_ = 0;
        if (why != refusedReconnection_) {
          writeDiagnostic("the broker " + settings_.brokerName() +
                          " refused the reconnection: " + why + "; retrying");
          refusedReconnection_ = why;
        }
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        linkUp = false;
        connectionLost();
        // A loss that failed the run (see connectionLost) is no outage to wait out.
        if (wasConnected && failure_.empty()) lost(mosquitto_strerror(rc));
        wasConnected = false;
        changed_.notify_all();
        continue;
      }
      if (connected_ && !wasConnected) {
        writeDiagnostic("reconnected to the broker " + settings_.brokerName());
        refusedReconnection_.clear();
        if (queue_.dropped() != reportedDrops_) reportDrops();  // the count of the whole outage
        wasConnected = true;
        retry = kFirstRetry;
      }
      pump();
      continue;
    }
    if (changed_.wait_for(lock, retry, [this] { return stopping_; })) break;
    lock.unlock();
    const int rc = mosquitto_reconnect(client_);
    lock.lock();
    if (rc == MOSQ_ERR_SUCCESS) {
      linkUp = true;
    }
    // Doubles after every attempt; a successful connection sets it back to the first.
    retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestRetry));
  }
}

std::uint64_t MqttPublisher::unacknowledged() const { return inFlight_ + queue_.pendingMessages(); }

std::uint64_t MqttPublisher::drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Wakes every kStopPollInterval even without a notification; a stop does not cut the drain
  // short (a second signal ends the process instead), a failure to publish does.
  while (unacknowledged() > 0 && failure_.empty()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    changed_.wait_for(lock, std::min<Clock::duration>(deadline - now, kStopPollInterval));
  }
  return unacknowledged();
}

std::uint64_t MqttPublisher::dropped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queue_.dropped();
}

MqttPublisher::Counts MqttPublisher::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Counts{acknowledgedDataSets_, inFlight_, queue_.size(), queue_.dropped(), connected_};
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
  changed_.notify_all();
  // The client wakes its loop to write the DISCONNECT, so the thread ends without waiting out a
  // round of the loop; what it left unwritten, this thread writes after it.
  if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) {
    thread_.join();
    return;
  }
  thread_.join();
  const auto deadline = Clock::now() + kDisconnectBound;
  while (Clock::now() < deadline && mosquitto_loop(client_, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

}  // namespace sensornet::feed
