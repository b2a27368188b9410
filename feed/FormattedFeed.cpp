// SPDX-License-Identifier: MIT
#include "feed/FormattedFeed.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/FeedReport.h"
#include "feed/FeedSeries.h"
#include "feed/FormattedOutput.h"
#include "feed/StopSignal.h"
#include "metrics/FeedMetrics.h"
#include "metrics/MetricsServer.h"
#include "report/ReportFile.h"

namespace sensornet::feed {
namespace {

// Only the produced count is set; every other metric keeps its default, since standard output has
// no connections or queues.
metrics::FeedSample producedOnly(std::uint64_t made) {
  metrics::FeedSample s;
  s.produced = made;
  return s;
}

}  // namespace

int runFormattedFeed(const FeedOptions& options, std::uint32_t seed, Progress& progress) {
  // --report: made before the run, so that a path that cannot be written fails at once.
  std::optional<report::ReportFile> reportFile;
  if (!options.reportPath.empty()) {
    std::string error;
    reportFile = report::ReportFile::open(options.reportPath, error);
    if (!reportFile) {
      writeDiagnostic("error: " + error);
      return 1;
    }
  }
  FeedSeries series;
  if (reportFile) {
    // The sample sets written equal to made and leaves every MQTT count at 0.
    const auto sample = [&series](double seconds, std::uint64_t made) {
      FeedSample s;
      s.seconds = seconds;
      s.made = made;
      s.written = made;  // each data set is written before the next is made
      series.add(s);
    };
    // The first point records 0 data sets at the start, so the first per-second rate has a base to
    // compare against.
    sample(progress.secondsAt(Progress::Clock::now()), 0);  // where the run starts
    progress.observe(sample);
  }
  SignalStop signals;
  // Bound before the first data set; on standard output only the data sets made apply.
  std::shared_ptr<metrics::FeedMetrics> exposed;
  if (options.metrics.enabled()) exposed = std::make_shared<metrics::FeedMetrics>();
  bool failed = false;
  const std::unique_ptr<metrics::MetricsServer> server =
      metrics::serveMetrics(options.metrics, exposed, writeDiagnostic, failed);
  // A metrics server that fails to start ends the run with 1 before any data set is made.
  if (failed) return 1;
  if (server) {
    progress.observe(
        [&exposed](double, std::uint64_t made) { exposed->update(producedOnly(made)); });
  }
  FormattedOutput output(1, options.format, options.subscriber, options.criteria,
                         options.csvLineEnd);
  const std::uint64_t made =
      runFeed(options, seed, output, &progress, signals.stopSource().get_token());
  // One instant feeds both the summary line and end.seconds, so the report's seconds figure
  // matches the summary's.
  const auto now = std::chrono::steady_clock::now();
  const std::string summary = progress.summary(now, made, std::to_string(made) + " written",
                                               ", \"written\": " + std::to_string(made));
  int status = 0;
  if (reportFile) {
    FeedRunEnd end;
    end.summary = summary;
    end.made = made;
    end.delivered = made;
    end.seconds = progress.secondsAt(now);
    // The end sample fills the FeedSample fields in declaration order: seconds, made, written
    // equal to made, and zero for the MQTT counts.
    series.add({end.seconds, made, made, 0, 0, 0, 0, 0, 0, 0, 0});
    status = commitFeedReport(*reportFile, options, seed, series, end, status);
  }
  // One last update makes the lingering metrics show the final count rather than the last tick's.
  if (server) {
    exposed->update(producedOnly(made));
    server->linger(std::chrono::seconds(options.metrics.lingerSeconds));
  }
  // This runs after the report is committed and the metrics have lingered, so a run stopped by a
  // signal still leaves both behind.
  if (stopSignal()) endByStopSignal(made, fleetCount(options), made, "written");
  return status;
}

}  // namespace sensornet::feed
