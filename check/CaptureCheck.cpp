// SPDX-License-Identifier: MIT
#include "check/CaptureCheck.h"

#include "check/CaptureFile.h"
#include "check/CheckResult.h"
#include "check/Diagnostic.h"
#include "check/JsonLinesChecker.h"
#include "check/TextChecker.h"

namespace sensornet::check {

// Picks the checker by options.format and runs it on the reader withCapture opens; the status
// returned here becomes withCapture's and so the program's.
int runCaptureCheck(const CheckOptions& options) {
  return withCapture(options.file, [&options](InputReader& in, const std::string& name) {
    const CheckResult result = options.format == CheckOptions::Format::kText
                                   ? checkText(in, options.settings)
                                   : checkJsonLines(in, options.settings);
    // An unreadable input goes through captureError and exits 2 with the capture's name, while a
    // capture that cannot be proven exits 1.
    if (result.kind == CheckResult::Kind::kUnreadable)
      return captureError("reading " + name + ": " + result.text);
    if (result.kind == CheckResult::Kind::kUnproven) {
      writeDiagnostic("error: " + result.text);
      return 1;
    }
    writeStandardOutput(result.message() + "\n");
    return result.exitCode();
  });
}

}  // namespace sensornet::check
