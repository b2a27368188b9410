// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_TEXTCHECKER_H_
#define SENSORNET_CHECK_TEXTCHECKER_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "check/CheckResult.h"
#include "check/CheckSettings.h"
#include "check/InputReader.h"
#include "check/StampRule.h"
#include "cli/CommandLine.h"
#include "src/Mt19937.h"
#include "src/Notification.h"
#include "src/TextBuffer.h"

namespace sensornet::check {

namespace internal {

// How a report in the input compares with one candidate's rendering.
struct Comparison {
  enum class Kind { kComplete, kPrefix, kDiffers };
  Kind kind;
  std::size_t agreed;  // bytes equal from the start
};

}  // namespace internal

// Checks a text capture (the output of `sensornet`, or of `sensornet-feed --format text`): every
// complete report must be, byte for byte, one generation of the seed rendered with its own time
// stamp and followed by the publication line the matching gives for it (or none), exactly as
// Notification::publish writes them. Generations appear in non-decreasing order: the same one
// again (repeated, same stamp) or one up to settings.lookAhead generations after the next
// (skipped). Time stamps must be well formed, never go backwards, and agree with their
// generations under settings.clock and settings.periodMs (see StampRule).
//
// Bytes before the first report start (two empty lines and a row of asterisks) are counted as
// leading bytes, and a last report that the input cuts short, a prefix of what was expected, as
// the incomplete tail: neither is a difference. Leading bytes can only be the rest of one report
// and its publication line, so more than kMaxLeadingBytes of them are a difference at the line
// they reach; and they may hold a header line ("Notification coming from: ") only right after
// the end of a report start the capture cut: after anything else it is a report whose start was
// damaged, a difference at that line.
//
// The first complete report fixes the seed and the first generation. With settings.seed: its
// first lookAhead + 1 generations, then (real clock) those its stamp allows if the seed is the
// second a run started in; under the virtual clock the one generation the stamp names. Without:
// the seeds of the whole seconds (UTC) from the stamp's back to settings.searchBackSeconds before
// it, nearest first, each with the generations its distance allows (StampRule), or its first
// lookAhead + 1 without a period. The search does at most the work of settings.searchBudget
// generations (a candidate rendered and compared costing kRenderCost); when
// no seed gives the report the result is kUnproven, saying so.
//
// The check stops at the first difference, reported at its line against the candidate generation
// that agrees longest with the report. A capture without a complete report is a difference too:
// the result is ok only when every complete report was compared and agreed, and one was.
// The steady state allocates nothing per report: each candidate is rendered into a buffer that
// keeps its capacity and compared with the input in one span.
class TextChecker {
 public:
  // The longest report is under 64 KiB (1230 lines of at most 40 bytes, measured well below) and
  // its publication line holds the subscriber and the three criteria with fixed words around them.
  static constexpr std::size_t kMaxLeadingBytes = 65536 + 4 * cli::kMaxSubscriptionText + 256;
  // A candidate's generation, rendering and comparison cost about four generations alone.
  static constexpr std::uint64_t kRenderCost = 4;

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
  // What the search for the first report found: kComplete or kPrefix with the seed (the number
  // of the generation is in the caller's `found`), or kDiffers with the reason when no candidate
  // was compared (`stampProblem`, a difference at the header) or no seed gave it (`unproven`).
  struct FirstReport {
    internal::Comparison::Kind outcome = internal::Comparison::Kind::kDiffers;
    std::uint32_t seed = 0;
    std::string stampProblem;
    std::string unproven;
  };
  // Finds the seed and generation of the first complete report, stamped `reading`, calling
  // search(engine, first, last) for each range of candidates.
  template <class Search>
  FirstReport findFirstReport(DateTime::ClockReading reading, const Search& search);
  // Renders generation `data_` with this check's subscription into `r`.
  void render(Rendering& r);
  // Records the difference of `got` (the input from the report's first line `startLine`) from
  // `expected` at offset `at`, if no earlier candidate agreed longer.
  void noteDifference(std::string_view expected, std::string_view got, std::size_t at,
                      std::uint64_t startLine);
  void fail(std::uint64_t line, std::string text);

  CheckSettings settings_;
  StampRule stamps_;
  Notification data_;
  Rendering renderings_[2];
  int last_ = 0;  // the rendering of the last complete report
  bool haveReport_ = false;
  Mt19937 engine_;          // after the generation of the last complete report
  Mt19937 lastStart_;       // before it
  Mt19937 candidateStart_;  // before the candidate rendered last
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

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_TEXTCHECKER_H_
