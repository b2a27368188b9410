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
#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/InputReader.h"
#include "check/JsonLinesChecker.h"
#include "check/LiveCheck.h"
#include "check/TextChecker.h"
#include "src/StandardOutput.h"

namespace {

constexpr const char* kErrorPrefix = "sensornet-check: error: ";

void writeOut(int fd, const std::string& text) {
  if (const int error = sensornet::writeAll(fd, text.data(), text.size()); error != 0 && fd == 1)
    sensornet::exitOnOutputError(kErrorPrefix, error);
}

int usageError(const std::string& what) {
  writeOut(2, kErrorPrefix + what + "\n");
  return 2;
}

// Called when an allocation fails: it ends the program at once with a fixed text (building one
// could fail the same way; even throwing std::bad_alloc may find no memory for the exception).
void exitOutOfMemory() {
  constexpr std::string_view kText = "sensornet-check: error: out of memory\n";
  [[maybe_unused]] const int ignored = sensornet::writeAll(2, kText.data(), kText.size());
  ::_exit(1);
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
    writeOut(
        2, sensornet::check::fleetProgressLine(
               p, static_cast<double>(p.received - lastReceived) / seconds, options.fleet.latency) +
               "\n");
    last = now;
    lastReceived = p.received;
  };
  const sensornet::check::FleetCaptureResult result =
      progress ? sensornet::check::checkFleetCapture(in, options.fleet, tick)
               : sensornet::check::checkFleetCapture(in, options.fleet);
  if (result.readError != 0)
    return usageError("reading " + name + ": " + std::strerror(result.readError));
  writeOut(1, options.json
                  ? sensornet::check::fleetSummaryJson(result.summary) + "\n"
                  : sensornet::check::fleetSummaryText(result.summary, options.fleet.strict));
  return result.summary.exitCode(options.fleet.strict);
}

// Parses the options, checks the capture and prints one line: the summary (exit 0) or the first
// difference (exit 1) on standard output; a capture no seed gives, or no memory to check it, on
// standard error (exit 1); a usage error or an unreadable input on standard error (exit 2).
int check(int argc, char** argv) {
  const sensornet::check::CheckCommandLine command =
      sensornet::check::parseCheckCommandLine(argc, argv);
  switch (command.action) {
    case sensornet::check::CheckCommandLine::Action::kPrint:
      writeOut(1, command.text);
      return 0;
    case sensornet::check::CheckCommandLine::Action::kUsageError:
      writeOut(2, command.text);
      return 2;
    case sensornet::check::CheckCommandLine::Action::kCheck:
      break;
  }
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
  writeOut(1, result.message() + "\n");
  return result.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(exitOutOfMemory);
  // A file size limit then fails the write with EFBIG, which is reported, instead of killing.
  std::signal(SIGXFSZ, SIG_IGN);
  return check(argc, argv);
}
