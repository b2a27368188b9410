// SPDX-License-Identifier: MIT
#include "check/FleetCount.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "check/CaptureFile.h"
#include "check/Diagnostic.h"
#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/ResultFile.h"
#include "check/Thresholds.h"
#include "src/StandardOutput.h"

namespace sensornet::check {

int runFleetCount(const CheckOptions& options) {
  return withCapture(options.file, [&options](InputReader& in, const std::string& name) {
    using Clock = std::chrono::steady_clock;
    const bool progress = options.progress || ::isatty(2) == 1;
    Clock::time_point last = Clock::now();
    std::uint64_t lastReceived = 0;
    // One line a second, and one when the input has ended (a short capture shows one too).
    const auto tick = [&](FleetVerifier& verifier, bool end) {
      const Clock::time_point now = Clock::now();
      if (!end && now - last < std::chrono::seconds(1)) return;
      const ProgressCounts p = verifier.progress();
      const double seconds = std::chrono::duration<double>(now - last).count();
      const std::string line =
          fleetProgressLine(p, static_cast<double>(p.received - lastReceived) / seconds,
                            options.fleet.latency) +
          "\n";
      [[maybe_unused]] const int ignored = writeAll(2, line.data(), line.size());
      last = now;
      lastReceived = p.received;
    };
    FleetCaptureResult result = progress ? checkFleetCapture(in, options.fleet, tick)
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
    if (resultError) return captureError(*resultError);
    return verdict;
  });
}

}  // namespace sensornet::check
