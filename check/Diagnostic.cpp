// SPDX-License-Identifier: MIT
#include "check/Diagnostic.h"

#include "cli/Program.h"

namespace sensornet::check {

// Both functions pass kProgram on, so each line carries the program's name.
void writeDiagnostic(std::string_view text) { cli::writeDiagnostic(kProgram, text); }

void writeStandardOutput(std::string_view text) { cli::writeStandardOutput(kProgram, text); }

}  // namespace sensornet::check
