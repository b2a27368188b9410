// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_METRICSSERVER_H_
#define SENSORNET_METRICS_METRICSSERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/MetricsAddress.h"
#include "metrics/MetricsOptions.h"

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace sensornet::metrics {

// Serves GET /metrics in the Prometheus text format with prometheus-cpp's Exposer (civetweb): each
// scrape asks `source` for its families at that moment. The program updates the source from the
// snapshot it takes anyway, so serving costs its counting nothing per message.
//
// At the end of a run, linger() keeps serving until a scrape that began after it was called has
// read the source (the final counts), or a bound has passed, whichever comes first.
//
// Threads: the Exposer's own threads call the source; the rest is for one thread.
class MetricsServer {
 public:
  // Binds `where` and starts serving; none, with `error` set to one line naming the address and
  // the system's reason, when the bind fails. Starts threads: call it once the caller needs no
  // single-threaded process any more.
  static std::unique_ptr<MetricsServer> start(const MetricsAddress& where,
                                              std::shared_ptr<prometheus::Collectable> source,
                                              std::string& error);
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // The port bound (the free one picked for port 0), and "http://ADDR:PORT/metrics".
  std::uint16_t port() const { return port_; }
  std::string url() const;

  // REQUIRES: the source holds the final counts. Waits until a scrape that began after this call
  // has read them, or `bound` has passed; true when such a scrape came.
  bool linger(std::chrono::milliseconds bound);

 private:
  class Counting;
  MetricsServer() = default;

  std::string address_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Counting> counting_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// --metrics of a program: with options.enabled(), starts the server of `source` and says
// "metrics at URL" through `say` (the program's diagnostic line), or "error: <why>" when the bind
// fails. Returns the server (none without --metrics), or false in `failed` after an error said.
std::unique_ptr<MetricsServer> serveMetrics(const MetricsOptions& options,
                                            std::shared_ptr<prometheus::Collectable> source,
                                            const std::function<void(const std::string&)>& say,
                                            bool& failed);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_METRICSSERVER_H_
