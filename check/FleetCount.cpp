// SPDX-License-Identifier: MIT
#include "check/FleetCount.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check/CaptureFile.h"
#include "check/Diagnostic.h"
#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/ReportOption.h"
#include "check/ResultFile.h"
#include "check/Thresholds.h"
#include "cli/Program.h"
#include "metrics/CheckMetrics.h"
#include "metrics/MetricsServer.h"
#include "src/StandardOutput.h"

namespace sensornet::check {

int runFleetCount(const CheckOptions& options) {
  // Made before the capture is read: a path that cannot be written ends the run at once.
  ReportOption report;
  if (!report.open(options)) return 2;
  // Bound before the capture is read, so that a refused bind ends the run before anything is
  // counted.
  std::shared_ptr<metrics::CheckMetrics> exposed;
  if (options.metrics.enabled())
    exposed = std::make_shared<metrics::CheckMetrics>(options.fleet.latency);
  bool failed = false;
  const std::unique_ptr<metrics::MetricsServer> server =
      metrics::serveMetrics(options.metrics, exposed, writeDiagnostic, failed);
  if (failed) return 1;
  return withCapture(options.file, [&](InputReader& in, const std::string& name) {
    using Clock = std::chrono::steady_clock;
    const bool progress = options.progress || ::isatty(2) == 1;
    Clock::time_point last = Clock::now();
    std::uint64_t lastReceived = 0;
    // One line a second, and one when the input has ended (a short capture shows one too). The
    // metrics take the same snapshot.
    const auto tick = [&](FleetVerifier& verifier, bool end) {
      const Clock::time_point now = Clock::now();
      if (!end && now - last < std::chrono::seconds(1)) return;
      LatencyHistogram recent;
      const ProgressCounts p = verifier.progress(exposed ? &recent : nullptr);
      if (exposed) exposed->update(metrics::sampleOf(p), recent);
      if (progress) {
        const double seconds = std::chrono::duration<double>(now - last).count();
        const double rate = static_cast<double>(p.received - lastReceived) / seconds;
        // A text line on a terminal is rewritten in place; a JSON line never is.
        cli::writeProgressLine(options.progressJson
                                   ? fleetProgressJson(p, rate, options.fleet.latency)
                                   : fleetProgressLine(p, rate, options.fleet.latency),
                               !options.progressJson && ::isatty(2) == 1);
      }
      last = now;
      lastReceived = p.received;
    };
    FleetCaptureResult result = progress || exposed ? checkFleetCapture(in, options.fleet, tick)
                                                    : checkFleetCapture(in, options.fleet);
    if (result.readError != 0)
      return captureError("reading " + name + ": " + std::strerror(result.readError));
    // Offline records carry no QoS: the verdict keeps the rule of exitCode().
    const int verdict =
        judge(result.summary, options.thresholds, options.fleet.strict, std::nullopt);
    std::optional<std::string> resultError;
    if (!options.result.empty())
      resultError =
          writeResultFile(options.result, shardResult(options.fleet, result.summary, std::nullopt));
    writeStandardOutput(options.json ? fleetSummaryJson(result.summary) + "\n"
                                     : fleetSummaryText(result.summary, options.fleet.strict));
    if (server) {
      // The summary's own counts (no latency is measured from a file), until a scrape has read
      // them.
      exposed->update(metrics::sampleOf(result.summary), LatencyHistogram());
      server->linger(std::chrono::seconds(options.metrics.lingerSeconds));
    }
    if (resultError) return captureError(*resultError);
    return report.commit(result.summary, options, verdict);
  });
}

}  // namespace sensornet::check
