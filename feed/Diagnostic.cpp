// SPDX-License-Identifier: MIT
#include "feed/Diagnostic.h"

#include "cli/Program.h"

namespace sensornet::feed {

// Passes kProgram, so every line this program writes carries the same prefix.
void writeDiagnostic(std::string_view text) { cli::writeDiagnostic(kProgram, text); }

}  // namespace sensornet::feed
