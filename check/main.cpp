// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "check/CheckOptions.h"
#include "check/CheckResult.h"
#include "check/Diagnostic.h"
#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/InputReader.h"
#include "check/JsonLinesChecker.h"
#include "check/LiveCheck.h"
#include "check/TextChecker.h"
#include "cli/Program.h"
#include "src/StandardOutput.h"

namespace {

// A reason the check could not be made: one line on standard error, status 2.
int usageError(const std::string& what) {
  sensornet::check::writeDiagnostic("error: " + what);
  return 2;
}

// Counts a fleet's capture to its end (--keep-going): the summary on standard output, as text or
// one JSON object; progress lines on standard error when asked for or when it is a terminal.
// Exit 0, 1 as FleetSummary::exitCode, 2 when the input could not be read.
int checkFleet(sensornet::check::InputReader& in, const sensornet::check::CheckOptions& options,
               const std::string& name) {
  using Clock = std::chrono::steady_clock;
  const bool progress = options.progress || ::isatty(2) == 1;
  Clock::time_point last = Clock::now();
  std::uint64_t lastReceived = 0;
  // One line a second, and one when the input has ended (a short capture shows one too).
  const auto tick = [&](sensornet::check::FleetVerifier& verifier, bool end) {
    const Clock::time_point now = Clock::now();
    if (!end && now - last < std::chrono::seconds(1)) return;
    const sensornet::check::ProgressCounts p = verifier.progress();
    const double seconds = std::chrono::duration<double>(now - last).count();
    const std::string line =
        sensornet::check::fleetProgressLine(
            p, static_cast<double>(p.received - lastReceived) / seconds, options.fleet.latency) +
        "\n";
    [[maybe_unused]] const int ignored = sensornet::writeAll(2, line.data(), line.size());
    last = now;
    lastReceived = p.received;
  };
  const sensornet::check::FleetCaptureResult result =
      progress ? sensornet::check::checkFleetCapture(in, options.fleet, tick)
               : sensornet::check::checkFleetCapture(in, options.fleet);
  if (result.readError != 0)
    return usageError("reading " + name + ": " + std::strerror(result.readError));
  sensornet::check::writeStandardOutput(
      options.json ? sensornet::check::fleetSummaryJson(result.summary) + "\n"
                   : sensornet::check::fleetSummaryText(result.summary, options.fleet.strict));
  return result.summary.exitCode(options.fleet.strict);
}

// Parses the options, checks the capture and prints one line: the summary (exit 0) or the first
// difference (exit 1) on standard output; a capture no seed gives, or no memory to check it, on
// standard error (exit 1); a usage error or an unreadable input on standard error (exit 2).
int check(int argc, char** argv) {
  const sensornet::check::CheckCommandLine command =
      sensornet::check::parseCheckCommandLine(argc, argv);
  using Action = sensornet::check::CheckCommandLine::Action;
  if (command.action != Action::kCheck)
    return sensornet::cli::endEarly(sensornet::check::kProgram,
                                    command.action == Action::kUsageError, command.text);
  const sensornet::check::CheckOptions& options = command.options;
  if (options.live.enabled()) return sensornet::check::runLiveCheck(options);
  const std::string name = options.file.empty() ? "standard input" : options.file;
  int fd = 0;
  if (!options.file.empty()) {
    fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return usageError("cannot open " + name + ": " + std::strerror(errno));
  }
  sensornet::check::InputReader in(fd);
  if (options.keepGoing) {
    const int status = checkFleet(in, options, name);
    if (fd != 0) ::close(fd);
    return status;
  }
  const sensornet::check::CheckResult result =
      options.format == sensornet::check::CheckOptions::Format::kText
          ? sensornet::check::checkText(in, options.settings)
          : sensornet::check::checkJsonLines(in, options.settings);
  if (fd != 0) ::close(fd);
  if (result.kind == sensornet::check::CheckResult::Kind::kUnreadable)
    return usageError("reading " + name + ": " + result.text);
  if (result.kind == sensornet::check::CheckResult::Kind::kUnproven) {
    usageError(result.text);
    return 1;
  }
  sensornet::check::writeStandardOutput(result.message() + "\n");
  return result.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  return sensornet::cli::runProgram(sensornet::check::kProgram, argc, argv, check);
}
