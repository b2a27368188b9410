#include "MqttPublisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "MqttDiagnostic.h"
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

// Whether mosquitto_publish failed for want of a connection, so that the message may wait for
// the reconnection; every other failure would fail again for the same message.
bool meansLostConnection(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
         (rc == MOSQ_ERR_ERRNO && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN));
}

void initLibrary() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttSettings& settings, std::string_view subscriber)
    : settings_(settings),
      dataTopic_(settings.topicPrefix + "/N1/data"),
      notificationTopic_(settings.topicPrefix + "/" + std::string(subscriber) + "/notification"),
      queue_(settings.queue) {}

MqttPublisher::~MqttPublisher() {
  disconnect();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

std::optional<std::string> MqttPublisher::connect(std::optional<std::string>& password) {
  const std::string failed = "cannot connect to the broker " + settings_.brokerName() + ": ";
  // A TLS write to a broken connection would otherwise end the process by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  initLibrary();
  const std::string id = settings_.clientId.empty() ? "sensornet-feed-" + std::to_string(getpid())
                                                    : settings_.clientId;
  client_ = mosquitto_new(id.c_str(), /*clean_session=*/true, this);
  if (client_ == nullptr) {
    if (password) wipe(*password);
    return failed + std::strerror(errno);
  }
  mosquitto_threaded_set(client_, true);
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_publish_callback_set(client_, onPublish);
  mosquitto_log_callback_set(client_, onLog);
  // The window is ours; the client sends what it is given at once.
  mosquitto_max_inflight_messages_set(client_, 0);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);

  // The client keeps its own copy for every reconnection; ours goes at once.
  const int login = settings_.username.empty()
                        ? MOSQ_ERR_SUCCESS
                        : mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                                    password ? password->c_str() : nullptr);
  if (password) wipe(*password);
  if (login != MOSQ_ERR_SUCCESS) return failed + "the login: " + mosquitto_strerror(login);
  if (!settings_.caFile.empty()) {
    const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
    const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
    int rc = mosquitto_tls_set(client_, settings_.caFile.c_str(), nullptr, cert, key, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      return failed + "cannot use the TLS files (--cafile " + settings_.caFile +
             (cert != nullptr ? ", --cert " + settings_.certFile : "") +
             (key != nullptr ? ", --key " + settings_.keyFile : "") +
             "): " + mosquitto_strerror(rc);
    }
  }

  const auto reason = [this](int rc) -> std::string {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_EAI) return "unknown host " + settings_.host;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A handshake refused by the broker shows as a lost connection, with OpenSSL's reason logged.
    if ((rc == MOSQ_ERR_TLS || lastError_.find("OpenSSL Error") != std::string::npos) &&
        !lastError_.empty()) {
      // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
      const std::size_t cut = lastError_.rfind("::");
      std::string why =
          "TLS failure: " + (cut == std::string::npos ? lastError_ : lastError_.substr(cut + 2));
      if (why.find("certificate verify failed") != std::string::npos) {
        why +=
            " (the broker's certificate is not signed by the CA of --cafile, or does not name "
            "the host " +
            settings_.host + ")";
      }
      return why;
    }
    if (!lastError_.empty()) return std::string(mosquitto_strerror(rc)) + " (" + lastError_ + ")";
    return mosquitto_strerror(rc);
  };
  const auto answered = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  };
  int rc = mosquitto_connect(client_, settings_.host.c_str(), settings_.effectivePort(),
                             kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return failed + reason(rc);
  const auto deadline = Clock::now() + kConnectBound;
  for (;;) {
    if (answered()) break;
    if (Clock::now() >= deadline) return failed + "no answer within 10 s";
    rc = mosquitto_loop(client_, kLoopMs, 1);
    // A broker that refuses the login answers first and closes the connection then.
    if (rc != MOSQ_ERR_SUCCESS && !answered()) return failed + reason(rc);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (connack_ != 0) return failed + mosquitto_connack_string(connack_);
  }
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

void MqttPublisher::onConnect(mosquitto* /*client*/, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (!publisher->answered_) {
      publisher->answered_ = true;
      publisher->connack_ = rc;
    }
    publisher->connected_ = rc == 0;
  }
  publisher->changed_.notify_all();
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
  // QoS 0 messages not yet written are gone with the connection; QoS 1 and 2 messages stay
  // with the client, which sends them again after the reconnection.
  if (settings_.qos == 0) {
    lostMessages_ += inFlight_;
    inFlight_ = 0;
  }
}

void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int /*mid*/) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (publisher->inFlight_ > 0) --publisher->inFlight_;
  }
  publisher->changed_.notify_all();
}

void MqttPublisher::onLog(mosquitto* /*client*/, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->lastError_ = text;
}

void MqttPublisher::pump() {
  while (connected_ && failure_.empty() && !queue_.empty() && inFlight_ < kInFlight) {
    QueuedDataSet& d = queue_.front();
    while (d.handedOver < d.messages()) {
      const std::string& topic = d.handedOver == 0 ? dataTopic_ : notificationTopic_;
      const std::string& payload = d.handedOver == 0 ? d.record : d.match;
      const int rc =
          mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), settings_.qos, /*retain=*/false);
      // No connection: the loop thread notices too, and reconnects; the message waits.
      if (meansLostConnection(rc)) {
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
      ++d.handedOver;
    }
    queue_.pop();
  }
}

void MqttPublisher::publish(std::uint64_t seq, std::string_view record, std::string_view match) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Connected but the window is full: wait for acknowledgements rather than drop. A broker that
  // stops answering would hold this wait for good, so it also ends at a stop, which it looks at
  // every kStopPollInterval; the data set then waits in the queue for the drain.
  while (connected_ && inFlight_ >= kInFlight && failure_.empty() && !stopRequested())
    changed_.wait_for(lock, kStopPollInterval);
  if (!failure_.empty()) return;
  // At most one line a second: an outage at a short period drops many data sets a second.
  if (queue_.push(seq, record, match) && Clock::now() >= nextDropLine_) reportDrops();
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
      if (rc != MOSQ_ERR_SUCCESS) {
        linkUp = false;
        connectionLost();
        if (wasConnected) lost(mosquitto_strerror(rc));
        wasConnected = false;
        changed_.notify_all();
        continue;
      }
      if (connected_ && !wasConnected) {
        writeDiagnostic("reconnected to the broker " + settings_.brokerName());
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

std::uint64_t MqttPublisher::lostMessages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lostMessages_;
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
