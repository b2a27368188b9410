// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_DIAGNOSTIC_H_
#define SENSORNET_FEED_DIAGNOSTIC_H_

#include <string_view>

namespace sensornet::feed {

// The program's name, which starts each of its lines on standard error.
inline constexpr std::string_view kProgram = "sensornet-feed";

// Writes "sensornet-feed: <text>\n" to standard error in one write (cli::writeDiagnostic), so
// that lines of the MQTT client's thread and of the main thread never interleave. `text` starts
// with "error: " for an error that ends the run; reports of a run that goes on (drops,
// reconnections) have none.
void writeDiagnostic(std::string_view text);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_DIAGNOSTIC_H_
