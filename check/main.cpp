// SPDX-License-Identifier: MIT
#include "check/CaptureCheck.h"
#include "check/CheckOptions.h"
#include "check/Diagnostic.h"
#include "check/FleetCount.h"
#include "check/LiveCheck.h"
#include "check/Merge.h"
#include "cli/Program.h"

namespace {

// Reads the options and runs the mode they pick: a live check at a broker (--mqtt), the count of
// a fleet's capture (--keep-going) or the check of one stream's capture up to its first
// difference; a usage error is its two lines on standard error and status 2.
int check(int argc, char** argv) {
  using sensornet::check::CheckCommandLine;
  const CheckCommandLine command = sensornet::check::parseCheckCommandLine(argc, argv);
  if (command.action != CheckCommandLine::Action::kCheck)
    return sensornet::cli::endEarly(sensornet::check::kProgram,
                                    command.action == CheckCommandLine::Action::kUsageError,
                                    command.text);
  const sensornet::check::CheckOptions& options = command.options;
  if (!options.merge.empty()) return sensornet::check::runMerge(options);
  if (options.live.enabled()) return sensornet::check::runLiveCheck(options);
  if (options.keepGoing) return sensornet::check::runFleetCount(options);
  return sensornet::check::runCaptureCheck(options);
}

}  // namespace

int main(int argc, char** argv) {
  return sensornet::cli::runProgram(sensornet::check::kProgram, argc, argv, check);
}
