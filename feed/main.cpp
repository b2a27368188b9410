// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/Program.h"
#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"
#include "feed/MqttFeed.h"
#include "feed/Progress.h"
#include "feed/StopSignal.h"
#include "src/Generation.h"
#include "src/StandardOutput.h"

// Reads the options, then runs the feed to standard output until --count data sets are out (exit
// 0), or for ever. Usage errors go to standard error with status 2 and nothing on standard
// output; a failing standard output ends the program with status 1 (see FormattedOutput). With
// --mqtt the data sets go to the broker instead (see runMqttFeed). SIGINT and SIGTERM end the
// run after the data set under way, with one line, by that same signal (endByStopSignal). Every
// run ends with a summary on standard error; with --progress, or when standard error is a
// terminal, progress lines a second go there before it. Out of
// memory, a thread that cannot start or an eventfd that cannot be made is one line on standard
// error and status 1.
namespace {

int feed(int argc, char** argv) {
  using sensornet::feed::CommandLine;
  const CommandLine line = sensornet::feed::parseCommandLine(argc, argv);
  if (line.action != CommandLine::Action::kRun)
    return sensornet::cli::endEarly(sensornet::feed::kProgram,
                                    line.action == CommandLine::Action::kUsageError, line.text);
  const sensornet::feed::FeedOptions& options = line.options;
  const std::uint32_t seed = options.seed.value_or(sensornet::clockSeed());
  // The summary comes at the end of every run; the lines a second only when asked for or seen.
  sensornet::feed::Progress progress(sensornet::feed::nodeCount(options),
                                     options.progress || isatty(2) == 1);
  // A TLS write to a broken connection would otherwise end the process by SIGPIPE; on standard
  // output a closed pipe is meant to end it so.
  if (options.mqtt.enabled()) std::signal(SIGPIPE, SIG_IGN);
  if (options.mqtt.enabled()) return sensornet::feed::runMqttFeed(options, seed, &progress);
  sensornet::feed::SignalStop signals;
  sensornet::feed::FormattedOutput output(1, options.format, options.subscriber, options.criteria,
                                          options.csvLineEnd);
  const std::uint64_t made =
      sensornet::feed::runFeed(options, seed, output, &progress, signals.stopSource().get_token());
  progress.summary(std::chrono::steady_clock::now(), made, std::to_string(made) + " written");
  if (sensornet::feed::stopSignal())
    sensornet::feed::endByStopSignal(made, sensornet::feed::fleetCount(options), made, "written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return sensornet::cli::runProgram(sensornet::feed::kProgram, argc, argv, feed);
}
