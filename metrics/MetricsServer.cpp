// SPDX-License-Identifier: MIT
#include "metrics/MetricsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace sensornet::metrics {

// The source as the Exposer sees it, with a count of the scrapes that read it.
class MetricsServer::Counting : public prometheus::Collectable {
 public:
  explicit Counting(std::shared_ptr<prometheus::Collectable> source) : source_(std::move(source)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::uint64_t ticket = 0;
    {
      const std::lock_guard lock(mutex_);
      ticket = started_++;
    }
    std::vector<prometheus::MetricFamily> families = source_->Collect();
    {
      const std::lock_guard lock(mutex_);
      if (ticket >= finalFrom_) finalRead_ = true;
    }
    changed_.notify_all();
    return families;
  }

  bool awaitFinalRead(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    finalFrom_ = started_;
    return changed_.wait_for(lock, bound, [this] { return finalRead_; });
  }

 private:
  const std::shared_ptr<prometheus::Collectable> source_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t started_ = 0;
  mutable bool finalRead_ = false;
  // Scrapes from this ticket on began after linger(): none before it is called.
  std::uint64_t finalFrom_ = UINT64_MAX;
};

namespace {

// Why `where` cannot be bound, in the system's words: civetweb's own exception says only that
// it failed. A socket of our own tries the same bind (with SO_REUSEADDR, as civetweb).
std::string bindFailure(const MetricsAddress& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(where.port);
  ::inet_pton(AF_INET, where.address.c_str(), &addr.sin_addr);
  std::string reason = "the server did not start";
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API takes sockaddr.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0)
    reason = std::strerror(errno);
  ::close(fd);
  return reason;
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsAddress& where,
                                                    std::shared_ptr<prometheus::Collectable> source,
                                                    std::string& error) {
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->address_ = where.address;
  server->counting_ = std::make_shared<Counting>(std::move(source));
  const std::string listen = where.address + ":" + std::to_string(where.port);
  try {
    // One thread answers: a scrape a second needs no more.
    server->exposer_ = std::make_unique<prometheus::Exposer>(listen, 1);
  } catch (const std::exception&) {
    error = "cannot serve metrics at " + listen + ": " + bindFailure(where);
    return nullptr;
  }
  const std::vector<int> ports = server->exposer_->GetListeningPorts();
  if (ports.empty()) {
    error = "cannot serve metrics at " + listen + ": no port was bound";
    return nullptr;
  }
  server->port_ = static_cast<std::uint16_t>(ports.front());
  server->exposer_->RegisterCollectable(server->counting_);
  return server;
}

MetricsServer::~MetricsServer() {
  // civetweb's listening thread sees the stop only when its poll of the socket ends, at a
  // connection or after 2 s: connections of our own, until it has stopped, end the run at once.
  std::atomic<bool> stopped{false};
  std::thread knocker([this, &stopped] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, address_ == "0.0.0.0" ? "127.0.0.1" : address_.c_str(), &addr.sin_addr);
    while (!stopped.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      // Refused or not, the attempt has woken the listener's poll.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API.
      [[maybe_unused]] const int ignored =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  exposer_.reset();
  stopped.store(true);
  knocker.join();
}

std::string MetricsServer::url() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/metrics";
}

bool MetricsServer::linger(std::chrono::milliseconds bound) {
  return counting_->awaitFinalRead(bound);
}

std::unique_ptr<MetricsServer> serveMetrics(const MetricsOptions& options,
                                            std::shared_ptr<prometheus::Collectable> source,
                                            const std::function<void(const std::string&)>& say,
                                            bool& failed) {
  failed = false;
  if (!options.enabled()) return nullptr;
  std::string error;
  std::unique_ptr<MetricsServer> server =
      MetricsServer::start(*options.where, std::move(source), error);
  if (!server) {
    say("error: " + error);
    failed = true;
    return nullptr;
  }
  say("metrics at " + server->url());
  return server;
}

}  // namespace sensornet::metrics
