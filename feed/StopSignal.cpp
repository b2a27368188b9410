// SPDX-License-Identifier: MIT
#include "feed/StopSignal.h"

#include <csignal>
#include <string>

#include "feed/Diagnostic.h"

namespace sensornet::feed {

void endByStopSignal(std::uint64_t made, std::optional<std::uint64_t> count, std::uint64_t finished,
                     const char* done) {
  // Falls back to SIGTERM when no stop signal was recorded, so the line and the ending still name
  // a signal.
  const int signal = stopSignal().value_or(SIGTERM);
  std::string line = "stopped by " + stopSignalName(signal) + " after " + std::to_string(made);
  if (count) line += " of " + std::to_string(*count);
  line += " data sets; " + std::to_string(finished) + " " + done;
  writeDiagnostic(line);
  // The line is written first because this call ends the process and does not return.
  cli::endBySignal(signal);
}

}  // namespace sensornet::feed
