// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "cli/Program.h"
#include "feed/Diagnostic.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedFeed.h"
#include "feed/MqttFeed.h"
#include "feed/Progress.h"
#include "src/Generation.h"

namespace {

// Reads the options and runs the output they pick: the broker of --mqtt (runMqttFeed) or
// standard output (runFormattedFeed). Usage errors go to standard error with status 2 and
// nothing on standard output. Every run ends with a summary on standard error; with --progress,
// or when standard error is a terminal, progress lines a second go there before it.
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
  if (options.progressJson) progress.jsonLines({});
  if (options.json) progress.json();
  if (!options.mqtt.enabled()) return sensornet::feed::runFormattedFeed(options, seed, progress);
  // A TLS write to a broken connection would otherwise end the process by SIGPIPE; on standard
  // output a closed pipe is meant to end it so.
  std::signal(SIGPIPE, SIG_IGN);
  return sensornet::feed::runMqttFeed(options, seed, &progress);
}

}  // namespace

int main(int argc, char** argv) {
  return sensornet::cli::runProgram(sensornet::feed::kProgram, argc, argv, feed);
}
