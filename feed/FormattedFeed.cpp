// SPDX-License-Identifier: MIT
#include "feed/FormattedFeed.h"

#include <chrono>
#include <memory>
#include <string>

#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/FormattedOutput.h"
#include "feed/StopSignal.h"
#include "metrics/FeedMetrics.h"
#include "metrics/MetricsServer.h"

namespace sensornet::feed {
namespace {

metrics::FeedSample producedOnly(std::uint64_t made) {
  metrics::FeedSample s;
  s.produced = made;
  return s;
}

}  // namespace

int runFormattedFeed(const FeedOptions& options, std::uint32_t seed, Progress& progress) {
  SignalStop signals;
  // Bound before the first data set; on standard output only the data sets made apply.
  std::shared_ptr<metrics::FeedMetrics> exposed;
  std::unique_ptr<metrics::MetricsServer> server;
  if (options.metrics.enabled()) {
    exposed = std::make_shared<metrics::FeedMetrics>();
    std::string error;
    server = metrics::MetricsServer::start(*options.metrics.where, exposed, error);
    if (!server) {
      writeDiagnostic("error: " + error);
      return 1;
    }
    writeDiagnostic("metrics at " + server->url());
    progress.observe([&exposed](std::uint64_t made) { exposed->update(producedOnly(made)); });
  }
  FormattedOutput output(1, options.format, options.subscriber, options.criteria,
                         options.csvLineEnd);
  const std::uint64_t made =
      runFeed(options, seed, output, &progress, signals.stopSource().get_token());
  progress.summary(std::chrono::steady_clock::now(), made, std::to_string(made) + " written",
                   ", \"written\": " + std::to_string(made));
  if (server) {
    exposed->update(producedOnly(made));
    server->linger(std::chrono::seconds(options.metrics.lingerSeconds));
  }
  if (stopSignal()) endByStopSignal(made, fleetCount(options), made, "written");
  return 0;
}

}  // namespace sensornet::feed
