// SPDX-License-Identifier: MIT
#include "check/FleetCapture.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace sensornet::check {

namespace {

// Matched only at the very start of a line, byte for byte.
constexpr std::string_view kNotificationStart = R"({"node":)";
constexpr std::uint64_t kTickLines = 256;

// Consumes the rest of a line longer than InputReader::kMaxLine, its newline included.
void skipLine(InputReader& in) {
  // Consumes a window at a time until the newline. The window that holds it is consumed through
  // the newline, which counts as one line; earlier windows count none, and end of input stops the
  // loop.
  for (;;) {
    const std::string_view window = in.peek(InputReader::kMaxWindow);
    if (window.empty()) return;
    if (const void* nl = std::memchr(window.data(), '\n', window.size())) {
      in.consume(static_cast<std::size_t>(static_cast<const char*>(nl) - window.data()) + 1, 1);
      return;
    }
    in.consume(window.size(), 0);
  }
}

}  // namespace

FleetCaptureResult checkFleetCapture(InputReader& in, const FleetCheckSettings& settings,
                                     const std::function<void(FleetVerifier&, bool last)>& tick) {
  FleetVerifier verifier(settings);
  // n counts the lines handed on and paces the ticks; it is separate from the reader's line
  // number.
  for (std::uint64_t n = 1;; ++n) {
    // Read before nextLine, so it is the number of the line about to be read.
    const std::uint64_t lineNumber = in.line();
    const InputReader::Line line = in.nextLine();
    if (line.status == InputReader::LineStatus::kEnd) break;
    std::string_view text = line.text;
    if (line.status == InputReader::LineStatus::kTooLong) {
      // The first kMaxLine bytes are peeked and handed on before skipLine consumes the rest of the
      // line.
      text = in.peek(InputReader::kMaxLine);
      const Origin origin{lineNumber, {}};
      verifier.record(text, origin, std::chrono::system_clock::now());
      skipLine(in);
    } else {
      if (text.ends_with('\n')) text.remove_suffix(1);
      const Origin origin{lineNumber, {}};
      if (text.starts_with(kNotificationStart)) {
        verifier.notification({}, text, origin, std::chrono::system_clock::now());
      } else {
        verifier.record(text, origin, std::chrono::system_clock::now());
      }
    }
    // Every 256th line. A last call always follows, with `last` true, even for an empty input.
    if (tick && n % kTickLines == 0) tick(verifier, false);
  }
  if (tick) tick(verifier, true);
  FleetCaptureResult result;
  result.summary = verifier.finish();
  // The read error is read after the loop ends, and is reported together with the counts so far.
  result.readError = in.readError();
  return result;
}

}  // namespace sensornet::check
