// SPDX-License-Identifier: MIT
#include "check/JsonLinesChecker.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "check/StampParser.h"
#include "check/StampRule.h"
#include "src/DateTime.h"
#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Mt19937.h"
#include "src/Notification.h"
#include "src/ScratchText.h"

namespace sensornet::check {

namespace {

using fleet::kSeedKey;
using fleet::kSeqKey;
using fleet::kTimeKey;
// The objects inside a record: a capture cut just before one leaves a first line starting `{`.
constexpr std::string_view kInnerStarts[] = {R"({"time":")", R"({"subscriber":)"};
// Bytes shown before the first differing one, so the diagnostic names the key it is in.
constexpr std::size_t kContext = 60;

// Whether `part`, a time text that the input cut short, could still become one:
// "yyyy-mm-ddThh:mm:ss.mmm" and an offset sign, hours, colon and minutes.
bool couldBeTime(std::string_view part) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000+";
  if (part.size() >= DateTime::kIso8601Capacity) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const char shape = i < kShape.size() ? kShape[i] : '0';
    const bool ok = shape == '0'   ? (c >= '0' && c <= '9') || (i > kShape.size() && c == ':')
                    : shape == '+' ? c == '+' || c == '-'
                                   : c == shape;
    if (!ok) return false;
  }
  return true;
}

// Whether the first line of a capture, not a record, is the start of one all the same (damaged),
// rather than the rest of a record the capture came in after.
bool startsLikeARecord(std::string_view line) {
  return line.starts_with('{') &&
         std::none_of(std::begin(kInnerStarts), std::end(kInnerStarts),
                      [&](std::string_view inner) { return line.starts_with(inner); });
}

// The fixed start of a record: seq, seed and the time text, or why it is none.
struct RecordStart {
  std::uint64_t seq = 0;
  std::uint32_t seed = 0;
  StampReading time;
  std::string_view problem;  // empty when the start was read
  bool cut = false;          // the text ends inside the start
};

RecordStart readStart(std::string_view line) {
  RecordStart r;
  const fleet::Head head = fleet::readRecordStart(line);
  if (!head.problem.empty()) {
    r.problem = head.problem;
    // The text ends inside the start when what is left of it could still become the key awaited
    // there, or the time text; a number that failed to read could only have been cut if nothing
    // is left (the empty key awaited starts with nothing else).
    r.cut = head.awaited.starts_with(head.rest) || (head.inTime && couldBeTime(head.rest));
    return r;
  }
  r.seq = head.seq;
  r.seed = head.seed;
  r.time = parseIso8601Stamp(head.time);
  if (!r.time.ok) r.problem = r.time.reason;
  return r;
}

// The shown part of `text` from `from`: "..." first when it does not start at the line's start.
std::string from(std::string_view text, std::size_t at) {
  const std::size_t start = at > kContext ? at - kContext : 0;
  return (start > 0 ? "..." : "") + std::string(text.substr(start));
}

class Checker {
 public:
  explicit Checker(const CheckSettings& settings)
      : settings_(settings), stamps_(settings.clock, settings.periodMs) {}

  CheckResult run(InputReader& in) {
    bool started = false;
    for (;;) {
      const std::uint64_t lineNumber = in.line();
      const InputReader::Line line = in.nextLine();
      if (line.status == InputReader::LineStatus::kEnd) break;
      const bool mayLead = !started && lineNumber == 1;
      if (line.status == InputReader::LineStatus::kTooLong)
        return difference(lineNumber, mayLead
                                          ? noStart()
                                          : "line longer than 1 MiB (" +
                                                std::to_string(InputReader::kMaxLine) + " bytes)");
      const bool ended = line.text.ends_with('\n');
      const std::string_view text = ended ? line.text.substr(0, line.text.size() - 1) : line.text;
      // Only the first line may be leading bytes: the rest of a record cut by the capture's
      // start, no longer than a record. Any later line, or a first one that starts like a
      // record, must be one.
      if (mayLead && !text.starts_with(kSeqKey) && !startsLikeARecord(text)) {
        if (line.text.size() > kMaxLeadingRecordBytes) return difference(lineNumber, noStart());
        counts_.leadingBytes += line.text.size();
        continue;
      }
      started = true;
      // A cut last record must be the start of the next one: its seq, its seed, a time that can
      // still become the one it must have, and the rest as rendered with that time.
      if (!ended && counts_.records > 0) {
        if (auto cut = cutStart(text)) {
          if (cut->empty()) return tail(in, line, lineNumber);
          return difference(lineNumber, *cut);
        }
      }
      const RecordStart start = readStart(text);
      if (!start.problem.empty()) {
        if (!ended && start.cut) return tail(in, line, lineNumber);
        return difference(lineNumber, "malformed record start (" + std::string(start.problem) +
                                          "): got " + quoted(text));
      }
      if (counts_.records > 0 && start.time.reading < lastReading_)
        return difference(lineNumber, "time before the previous record's: got " + quoted(text));
      const std::uint64_t seq = counts_.records == 0 ? start.seq : seq_ + 1;
      if (auto why = stamps_.check(settings_.seed.value_or(start.seed), seq, start.time.reading,
                                   StampRule::Form::kIso8601))
        return difference(lineNumber, *why + ": got " + quoted(timeText(text)));
      if (counts_.records == 0) {
        if (start.seq > kMaxFirstSeq)
          return difference(lineNumber, "the first record's seq " + std::to_string(start.seq) +
                                            " is beyond the " + std::to_string(kMaxFirstSeq) +
                                            " generations replayed");
        counts_.seed = settings_.seed.value_or(start.seed);
        engine_.seed(counts_.seed);
        for (std::uint64_t i = 0; i < start.seq; ++i) data_.generate(engine_, start.time.reading);
        seq_ = start.seq;
        counts_.firstSeq = seq_;
      } else {
        ++seq_;
      }
      data_.generate(engine_, start.time.reading);
      const std::optional<Match> match = findMatch(settings_.criteria, data_);
      const std::string_view record =
          writeJsonRecord(record_, seq_, counts_.seed, data_.nodeNames()[0], data_,
                          settings_.subscriber, settings_.criteria, match);
      if (text != record) {
        const auto at = static_cast<std::size_t>(
            std::mismatch(text.begin(), text.end(), record.begin(), record.end()).first -
            text.begin());
        if (!ended && at == text.size()) return tail(in, line, lineNumber);
        return difference(lineNumber, differenceText(from(record, at), from(text, at)));
      }
      if (!ended) return tail(in, line, lineNumber);
      stamps_.accept(seq_, start.time.reading);
      ++counts_.records;
      if (match) ++counts_.matches;
      counts_.lastSeq = seq_;
      lastReading_ = start.time.reading;
    }
    return finish(in);
  }

 private:
  static std::string noStart() {
    return "no record start in the first " + std::to_string(kMaxLeadingRecordBytes) + " bytes";
  }

  // The time text of a record line whose start was read.
  static std::string_view timeText(std::string_view text) {
    const std::size_t at = text.find(kTimeKey) + kTimeKey.size();
    return text.substr(at, text.find('"', at) - at);
  }

  // A last line cut before its time text ends, against the record that must come next: an empty
  // text when it can still become it, the difference when it cannot; none when its time text is
  // whole (the whole record is then rendered with it and compared).
  std::optional<std::string> cutStart(std::string_view text) {
    std::string head(kSeqKey);
    head += std::to_string(seq_ + 1);
    head += kSeedKey;
    head += std::to_string(counts_.seed);
    head += kTimeKey;
    const std::size_t n = std::min(head.size(), text.size());
    const auto at = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), head.begin())
            .first -
        text.begin());
    if (at < n) return differenceText(from(head, at), from(text, at));
    if (text.size() <= head.size()) return std::string();
    const std::string_view time = text.substr(head.size());
    if (time.find('"') != std::string_view::npos) return std::nullopt;
    if (!couldBeTime(time)) return "the cut record's time cannot become one: got " + quoted(text);
    if (settings_.clock == fleet::Clock::kVirtual) {
      char expected[DateTime::kIso8601Capacity];
      const DateTime stamp(virtualClockReading(counts_.seed, seq_ + 1, settings_.periodMs),
                           Notification::kTimeZoneHours);
      const std::string_view want(
          expected, static_cast<std::size_t>(
                        stamp.writeIso8601(expected, Notification::kTimeZoneHours) - expected));
      if (!want.starts_with(time))
        return "time is not generation " + std::to_string(seq_ + 1) +
               "'s under the virtual clock: expected " + quoted(want) + " got " + quoted(time);
    }
    return std::string();
  }

  CheckResult difference(std::uint64_t line, std::string text) {
    return {CheckResult::Kind::kDifference, line, std::move(text)};
  }

  // The last line, cut short: the input has ended with it.
  CheckResult tail(InputReader& in, const InputReader::Line& line, std::uint64_t lineNumber) {
    counts_.tailBytes = line.text.size();
    counts_.tailLine = lineNumber;
    return finish(in);
  }

  CheckResult finish(InputReader& in) {
    if (in.readError() != 0)
      return {CheckResult::Kind::kUnreadable, 0, std::strerror(in.readError())};
    if (counts_.records == 0) {
      return difference(in.line(), counts_.tailBytes > 0
                                       ? "no complete record: the input ends inside the record "
                                         "at line " +
                                             std::to_string(counts_.tailLine)
                                       : "no record in the input (a line starting {\"seq\":)");
    }
    return {CheckResult::Kind::kOk, 0, recordSummary(counts_)};
  }

  const CheckSettings& settings_;
  StampRule stamps_;
  Notification data_;
  Mt19937 engine_;
  std::uint64_t seq_ = 0;
  ScratchText record_;  // the record expected
  DateTime::ClockReading lastReading_{};
  RecordCounts counts_;
};

}  // namespace

CheckResult checkJsonLines(InputReader& in, const CheckSettings& settings) {
  Checker checker(settings);
  return checker.run(in);
}

}  // namespace sensornet::check
