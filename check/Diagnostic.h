// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_DIAGNOSTIC_H_
#define SENSORNET_CHECK_DIAGNOSTIC_H_

#include <string_view>

namespace sensornet::check {

// The program's name, which starts each of its lines on standard error.
inline constexpr std::string_view kProgram = "sensornet-check";

// Writes "sensornet-check: <text>\n" to standard error in one write (cli::writeDiagnostic), so
// that lines of the subscription's thread and of the main thread never interleave. `text` starts
// with "error: " for an error that ends the run.
void writeDiagnostic(std::string_view text);

// Writes `text` to standard output; a failure there ends the process with status 1 and
// "sensornet-check: error: writing standard output: <reason>".
void writeStandardOutput(std::string_view text);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_DIAGNOSTIC_H_
