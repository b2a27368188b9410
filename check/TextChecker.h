#ifndef SENSORNET_CHECK_TEXTCHECKER_H_
#define SENSORNET_CHECK_TEXTCHECKER_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "CheckResult.h"
#include "CheckSettings.h"
#include "InputReader.h"
#include "Notification.h"
#include "TextBuffer.h"

namespace sensornet {

// Checks a text capture (the output of `sensornet`, or of `sensornet-feed --format text`): every
// complete report must be, byte for byte, one generation of the seed rendered with its own time
// stamp and followed by the publication line the matching gives for it (or none), exactly as
// Notification::publish writes them. Generations appear in non-decreasing order: the same one
// again (repeated, same stamp) or one up to settings.lookAhead generations after the next
// (skipped). Time stamps must be well formed and never go backwards.
//
// Bytes before the first report start (two empty lines and a row of asterisks) are counted as
// leading bytes, and a last report that the input cuts short, a prefix of what was expected, as
// the incomplete tail: neither is a difference. But leading bytes may hold a header line
// ("Notification coming from: ") only right after the end of a report start the capture cut:
// after anything else it is a report whose start was damaged, a difference at that line. Without
// settings.seed the seed is recovered from the first complete report: the whole second of its stamp
// (UTC), or one or two before, with any of its first lookAhead + 1 generations.
//
// The check stops at the first difference, reported at its line against the candidate generation
// that agrees longest with the report. A capture without a complete report is a difference too.
// The steady state allocates nothing per report: each candidate is rendered into a buffer that
// keeps its capacity and compared with the input in one span.
class TextChecker {
 public:
  explicit TextChecker(CheckSettings settings);
  TextChecker(const TextChecker&) = delete;
  TextChecker& operator=(const TextChecker&) = delete;

  // Reads `in` to its end, or to the first difference.
  CheckResult check(InputReader& in);

 private:
  // A rendering of one generation and what the report at the read position agreed with it.
  struct Rendering {
    TextBuffer buffer;
    std::ostream stream{&buffer};
    std::uint64_t newlines = 0;
  };
  enum class Step { kReport, kTail, kDifference };

  // Checks the report at the read position, which the caller has seen start with a report start,
  // or with anything at all after the first report.
  Step checkReport(InputReader& in);
  // Renders generation `data_` with this check's subscription into `r`.
  void render(Rendering& r);
  // Records the difference of `got` (the input from the report's first line `startLine`) from
  // `expected` at offset `at`, if no earlier candidate agreed longer.
  void noteDifference(std::string_view expected, std::string_view got, std::size_t at,
                      std::uint64_t startLine);
  void fail(std::uint64_t line, std::string text);

  CheckSettings settings_;
  Notification data_;
  Rendering renderings_[2];
  int last_ = 0;  // the rendering of the last complete report
  bool haveReport_ = false;
  std::mt19937 engine_;  // after the generation of the last complete report
  std::uint64_t generation_ = 0;
  std::string stamp_;  // of the report being checked
  std::string lastStamp_;
  DateTime::ClockReading lastReading_{};
  TextCounts counts_;

  // The best difference among the candidates of the current report.
  bool haveDifference_ = false;
  std::size_t agreed_ = 0;
  CheckResult result_;
};

// Checks `in` as a text capture under `settings`.
CheckResult checkText(InputReader& in, const CheckSettings& settings);

}  // namespace sensornet

#endif  // SENSORNET_CHECK_TEXTCHECKER_H_
