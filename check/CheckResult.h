// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CHECKRESULT_H_
#define SENSORNET_CHECK_CHECKRESULT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/ShownText.h"

namespace sensornet::check {

// What a check found: the counts of a capture that proved whole, or the first place where it is
// not, or why it could not be read.
struct CheckResult {
  enum class Kind {
    kOk,          // exit 0: `text` is the summary line
    kDifference,  // exit 1: `text` says what differs at `line`
    kUnreadable,  // exit 2: `text` is the reason the input could not be read
    kUnproven,    // exit 1: `text` says why the capture cannot be proven (no seed gives it)
  };
  // A result proves nothing until a check has compared a report or record and found no fault.
  Kind kind = Kind::kUnproven;
  std::uint64_t line = 0;  // 1-based line of the difference in the whole input
  std::string text = "nothing was compared";

  // 0, 1 or 2, as above.
  int exitCode() const;
  // The one line the program prints, without its newline: the summary, "line L: <text>" for a
  // difference, or the reason alone for an unreadable input or an unproven capture.
  std::string message() const;
};

// The counts of a text capture that proved whole.
struct TextCounts {
  std::uint64_t reports = 0;
  std::uint64_t firstGeneration = 0;
  std::uint64_t lastGeneration = 0;
  std::uint64_t skipped = 0;
  std::uint64_t repeated = 0;
  std::uint64_t publicationLines = 0;
  std::uint32_t seed = 0;
  std::uint64_t leadingBytes = 0;
  std::uint64_t tailBytes = 0;  // the incomplete last report; 0 for none
  std::uint64_t tailLine = 0;   // where it starts
};

// "ok: 42 reports, 42 generations (0-41), 0 skipped, 0 repeated, 31 publication lines, seed S,
// incomplete tail: none", the tail given as "N bytes at line L" when there is one, and
// ", leading bytes: N" added when bytes came before the first report.
std::string textSummary(const TextCounts& c);

// The counts of a JSON Lines capture that proved whole.
struct RecordCounts {
  std::uint64_t records = 0;
  std::uint64_t firstSeq = 0;
  std::uint64_t lastSeq = 0;
  std::uint64_t matches = 0;
  std::uint32_t seed = 0;
  std::uint64_t leadingBytes = 0;
  std::uint64_t tailBytes = 0;
  std::uint64_t tailLine = 0;
};

// "ok: 42 records, seq 0-41, 31 matches, seed S, incomplete tail: none", tail and leading bytes
// as for the text summary.
std::string recordSummary(const RecordCounts& c);

// `expected "<expected>" got "<got>"`, both quoted (ShownText.h).
std::string differenceText(std::string_view expected, std::string_view got);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CHECKRESULT_H_
