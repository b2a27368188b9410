// SPDX-License-Identifier: MIT
#include "feed/Diagnostic.h"

#include <string>

#include "src/StandardOutput.h"

namespace sensornet::feed {

void writeDiagnostic(std::string_view text) {
  std::string line = "sensornet-feed: ";
  line += text;
  line += '\n';
  // Standard error failing leaves nowhere to say so; the run's exit status still tells.
  sensornet::writeAll(2, line.data(), line.size());
}

}  // namespace sensornet::feed
