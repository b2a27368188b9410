// SPDX-License-Identifier: MIT
#include "check/TextChecker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "check/StampParser.h"
#include "check/StampRule.h"
#include "src/Generation.h"
#include "src/Report.h"

namespace sensornet::check {

namespace {

// The header line's start: in the leading bytes it marks a report whose start was damaged.
constexpr std::string_view kHeaderStart = "Notification coming from: ";
// The report start and the header line up to the stamp.
const std::string kHeaderPrefix = std::string(kReportStart) + std::string(kHeaderStart) + "N1 at: ";
// The header's report line: the two empty lines and the asterisks come first.
constexpr std::uint64_t kHeaderLineOffset = 3;
// Room for a stamp and its newline: "Wed Dec 31 23:59:59:999 2106" is 28 bytes; more is allowed
// so that an overlong stamp is reported as malformed rather than as a missing end of line.
constexpr std::size_t kStampRoom = 64;
// Bytes read past the end of a candidate, so that a differing line can be shown whole (up to
// the cut of a diagnostic) even when it runs past the expected text.
constexpr std::size_t kGotRoom = kShownCharacters + 16;

using internal::Comparison;

// Compares the input `got` (which holds at least expected.size() bytes unless the input ended)
// with `expected`. One memcmp on the happy path; the place of a difference only when there is one.
Comparison compare(std::string_view expected, std::string_view got) {
  const std::size_t n = std::min(expected.size(), got.size());
  if (std::memcmp(expected.data(), got.data(), n) == 0) {
    if (n == expected.size()) return {Comparison::Kind::kComplete, n};
    return {Comparison::Kind::kPrefix, n};
  }
  const auto at = std::mismatch(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n),
                                got.begin());
  return {Comparison::Kind::kDiffers, static_cast<std::size_t>(at.first - expected.begin())};
}

// The line of `text` that holds offset `at`: from after the newline before it to the next
// newline (exclusive) or the end.
std::string_view lineAt(std::string_view text, std::size_t at) {
  const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The newlines in `text`. Counted in blocks of 255 bytes with a one-byte sum, which the compiler
// vectorizes 16 or 32 bytes at a time; std::count widens every byte to a 64-bit sum and took an
// eighth of the whole check.
std::uint64_t newlinesIn(std::string_view text) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.size(), i + 255);
    unsigned char block = 0;
    for (; i < end; ++i) block = static_cast<unsigned char>(block + (text[i] == '\n' ? 1 : 0));
    total += block;
  }
  return total;
}

// Whether `part`, the start of a stamp that the input cut short, could still become one.
bool couldBeStamp(std::string_view part) {
  return part.size() < 28 && std::all_of(part.begin(), part.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == ' ' || c == ':';
         });
}

}  // namespace

TextChecker::TextChecker(CheckSettings settings)
    : settings_(std::move(settings)), stamps_(settings_.clock, settings_.periodMs) {
  // A report is about 37 KB: the buffers reach their size with the first rendering.
  for (Rendering& r : renderings_) r.buffer.reserve(std::size_t{64} * 1024);
}

void TextChecker::render(Rendering& r) {
  r.buffer.clear();
  writePublication(r.stream, data_, settings_.subscriber, settings_.criteria);
  r.newlines = newlinesIn(r.buffer.view());
}

void TextChecker::fail(std::uint64_t line, std::string text) {
  result_ = {CheckResult::Kind::kDifference, line, std::move(text)};
}

void TextChecker::noteDifference(std::string_view expected, std::string_view got, std::size_t at,
                                 std::uint64_t startLine) {
  if (haveDifference_ && at <= agreed_) return;
  haveDifference_ = true;
  agreed_ = at;
  const auto before = static_cast<std::uint64_t>(
      std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  fail(startLine + before, differenceText(lineAt(expected, at), lineAt(got, at)));
}

TextChecker::Step TextChecker::checkReport(InputReader& in) {
  const std::uint64_t startLine = in.line();
  haveDifference_ = false;
  agreed_ = 0;

  // The fixed start of the report and its time stamp.
  std::string_view w = in.peek(kHeaderPrefix.size() + kStampRoom);
  const std::size_t fixed = compare(kHeaderPrefix, w).agreed;
  const auto tail = [&](std::size_t bytes) {
    const std::string_view rest = in.peek(bytes);
    counts_.tailBytes = bytes;
    counts_.tailLine = startLine;
    in.consume(bytes, static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')));
    return Step::kTail;
  };
  if (fixed < kHeaderPrefix.size()) {
    if (fixed == w.size()) return tail(w.size());
    noteDifference(kHeaderPrefix, w, fixed, startLine);
    return Step::kDifference;
  }
  const std::uint64_t headerLine = startLine + kHeaderLineOffset;
  const std::size_t nl = w.find('\n', kHeaderPrefix.size());
  if (nl == std::string_view::npos) {
    const std::string_view part = w.substr(kHeaderPrefix.size());
    if (w.size() < kHeaderPrefix.size() + kStampRoom && couldBeStamp(part)) return tail(w.size());
    fail(headerLine, "malformed time stamp (no end of line within " + std::to_string(kStampRoom) +
                         " bytes): got " + quoted(lineAt(w, kHeaderPrefix.size())));
    return Step::kDifference;
  }
  const std::string_view stamp = w.substr(kHeaderPrefix.size(), nl - kHeaderPrefix.size());
  const StampReading reading = parseStamp(stamp);
  if (!reading.ok) {
    fail(headerLine, "malformed time stamp (" + std::string(reading.reason) + "): got " +
                         quoted(lineAt(w, kHeaderPrefix.size())));
    return Step::kDifference;
  }
  if (haveReport_ && reading.reading < lastReading_) {
    fail(headerLine,
         "time stamp before the previous one (" + quoted(lastStamp_) + "): got " + quoted(stamp));
    return Step::kDifference;
  }
  const bool sameStamp = haveReport_ && stamp == lastStamp_;
  stamp_.assign(stamp);  // `w` is gone with the next peek

  // Accepts the candidate in `r`, or returns what the input did with it.
  const auto accept = [&](const Rendering& r, Comparison& c) {
    const std::string_view expected = r.buffer.view();
    if (expected.size() + kGotRoom > InputReader::kMaxWindow) {
      result_ = {CheckResult::Kind::kUnreadable, 0,
                 "the criteria and subscriber make a publication too long to check"};
      c = {Comparison::Kind::kDiffers, 0};
      return;
    }
    const std::string_view got = in.peek(expected.size() + kGotRoom);
    c = compare(expected, got);
    if (c.kind == Comparison::Kind::kDiffers) noteDifference(expected, got, c.agreed, startLine);
  };
  const auto complete = [&](const Rendering& r) {
    in.consume(r.buffer.size(), r.newlines);
    ++counts_.reports;
    if (r.newlines > kReportLines) ++counts_.publicationLines;
    lastStamp_.assign(stamp_);
    lastReading_ = reading.reading;
    haveReport_ = true;
    return Step::kReport;
  };
  Comparison c{};

  // The same generation again carries the same stamp: its rendering is the last one.
  if (sameStamp) {
    accept(renderings_[last_], c);
    if (c.kind == Comparison::Kind::kComplete) {
      ++counts_.repeated;
      return complete(renderings_[last_]);
    }
    if (c.kind == Comparison::Kind::kPrefix) return tail(c.agreed);
  }

  const int next = 1 - last_;
  Rendering& r = renderings_[next];
  // Tries generations `first` to `last` of `engine`, which stands at `first`, each continuing it,
  // until one is the report (kComplete, its number in `found`, `engine` after it) or the input
  // ends inside one (kPrefix); kDiffers when none is.
  std::uint64_t found = 0;
  const auto search = [&](Mt19937& engine, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t g = first;; ++g) {
      candidateStart_ = engine;
      data_.generate(engine, reading.reading);
      render(r);
      accept(r, c);
      if (result_.kind == CheckResult::Kind::kUnreadable) return Comparison::Kind::kDiffers;
      found = g;
      if (c.kind != Comparison::Kind::kDiffers) return c.kind;
      if (g == last) return Comparison::Kind::kDiffers;
    }
  };

  Comparison::Kind outcome = Comparison::Kind::kDiffers;
  std::uint32_t seed = counts_.seed;
  if (haveReport_) {
    Mt19937 engine = engine_;
    outcome = search(engine, generation_ + 1, generation_ + 1 + settings_.lookAhead);
    if (outcome == Comparison::Kind::kComplete) {
      engine_ = engine;
      counts_.skipped += found - generation_ - 1;
    } else if (outcome == Comparison::Kind::kDiffers) {
      // The last generation again with another stamp: a repeat carries the stamp it had.
      Mt19937 again = lastStart_;
      data_.generate(again, reading.reading);
      render(r);
      if (r.buffer.size() <= InputReader::kMaxWindow &&
          compare(r.buffer.view(), in.peek(r.buffer.size())).kind == Comparison::Kind::kComplete) {
        fail(headerLine, "time stamp of a repeat of generation " + std::to_string(generation_) +
                             " differs from its first " + quoted(lastStamp_) + ": got " +
                             quoted(stamp_));
        return Step::kDifference;
      }
    }
  } else {
    const FirstReport first = findFirstReport(reading.reading, search);
    outcome = first.outcome;
    seed = first.seed;
    if (outcome == Comparison::Kind::kDiffers && !first.unproven.empty()) {
      result_ = {CheckResult::Kind::kUnproven, 0, first.unproven};
      return Step::kDifference;
    }
    if (outcome == Comparison::Kind::kDiffers && !haveDifference_) {
      fail(headerLine, first.stampProblem.empty()
                           ? "no generation of seed " + std::to_string(seed) + " was compared"
                           : first.stampProblem + ": got " + quoted(stamp_));
      return Step::kDifference;
    }
  }
  if (outcome == Comparison::Kind::kComplete) {
    if (auto why = stamps_.check(seed, found, reading.reading, StampRule::Form::kStream)) {
      fail(headerLine, *why + ": got " + quoted(stamp_));
      return Step::kDifference;
    }
    stamps_.accept(found, reading.reading);
    lastStart_ = candidateStart_;
    if (!haveReport_) {
      counts_.seed = seed;
      counts_.firstGeneration = found;
    }
  }
  if (outcome == Comparison::Kind::kPrefix) return tail(c.agreed);
  if (outcome == Comparison::Kind::kDiffers) return Step::kDifference;
  generation_ = found;
  counts_.lastGeneration = generation_;
  last_ = next;
  return complete(r);
}

template <class Search>
TextChecker::FirstReport TextChecker::findFirstReport(DateTime::ClockReading reading,
                                                      const Search& search) {
  FirstReport result;
  std::uint64_t used = 0;
  bool spent = false;
  // Tries generations range.first to range.last of `seed`, the replay to the first of them and
  // every one tried (kRenderCost each) counted against settings.searchBudget.
  const auto trySeed = [&](std::uint32_t seed, StampRule::Range range) {
    if (range.empty()) return Comparison::Kind::kDiffers;
    const std::uint64_t left = settings_.searchBudget - used;
    const std::uint64_t tries = range.first < left ? (left - range.first) / kRenderCost : 0;
    if (tries == 0) {
      spent = true;
      return Comparison::Kind::kDiffers;
    }
    if (range.last - range.first >= tries) {
      range.last = range.first + tries - 1;
      spent = true;
    }
    used += range.first + kRenderCost * (range.last - range.first + 1);
    Mt19937 engine(seed);
    for (std::uint64_t g = 0; g < range.first; ++g) data_.generate(engine, reading);
    const Comparison::Kind outcome = search(engine, range.first, range.last);
    if (outcome == Comparison::Kind::kComplete) engine_ = engine;
    result.seed = seed;
    return outcome;
  };
  const StampRule::Range ahead{0, settings_.lookAhead};

  if (settings_.seed) {
    // A given seed may be any number, or the second a run started in: its first generations,
    // then under a clock those its stamp allows.
    const std::uint32_t seed = *settings_.seed;
    const std::optional<StampRule::Range> stamped = stamps_.generationsFromClockSeed(seed, reading);
    if (settings_.clock == fleet::Clock::kVirtual) {
      if (stamped->empty()) {
        result.seed = seed;
        result.stampProblem = "time stamp is no generation's of seed " + std::to_string(seed) +
                              " under the virtual clock at a period of " +
                              std::to_string(settings_.periodMs) + " ms";
        return result;
      }
      result.outcome = trySeed(seed, *stamped);
      if (spent && result.outcome == Comparison::Kind::kDiffers && !haveDifference_)
        result.stampProblem = "the time stamp is that of generation " +
                              std::to_string(stamped->first) + " of seed " + std::to_string(seed) +
                              ", beyond the search's " + std::to_string(settings_.searchBudget) +
                              " generations";
      return result;
    }
    result.outcome = trySeed(seed, ahead);
    if (result.outcome == Comparison::Kind::kDiffers && stamped && !stamped->empty() &&
        stamped->last > ahead.last) {
      result.outcome = trySeed(seed, {std::max(stamped->first, ahead.last + 1), stamped->last});
    }
    return result;
  }

  // Without a seed: the seconds from the stamp's back to searchBackSeconds before it, nearest
  // first. The generations a seed implies grow with its distance, so this is cheapest first.
  const auto second = std::chrono::floor<std::chrono::seconds>(reading).count();
  for (std::uint64_t back = 0; back <= settings_.searchBackSeconds && !spent; ++back) {
    const long long candidate = second - static_cast<long long>(back);
    if (candidate < 0) break;
    if (candidate > 0xffffffffLL) continue;
    const auto seed = static_cast<std::uint32_t>(candidate);
    const std::optional<StampRule::Range> stamped = stamps_.generationsFromClockSeed(seed, reading);
    result.outcome = trySeed(seed, stamped.value_or(ahead));
    if (result.outcome != Comparison::Kind::kDiffers) return result;
  }
  const std::string within = "no seed within " + std::to_string(settings_.searchBackSeconds) +
                             " s before the first stamp gives its first report";
  result.unproven = spent ? within + " in the work of " + std::to_string(settings_.searchBudget) +
                                " generations the search may do: give --seed"
                          : within + ": give --seed, or a larger --search-back";
  return result;
}

CheckResult TextChecker::check(InputReader& in) {
  // Leading bytes: whole lines up to the first report start. `seen` keeps them while they could
  // be the end of a report start that the capture cut.
  std::string seen;
  for (;;) {
    const std::string_view w = in.peek(kReportStart.size());
    if (w == kReportStart) break;
    if (w.size() < kReportStart.size() && std::string_view(kReportStart).starts_with(w)) break;
    const std::uint64_t lineNumber = in.line();
    const InputReader::Line line = in.nextLine();
    if (line.status == InputReader::LineStatus::kEnd) break;
    if (line.status == InputReader::LineStatus::kTooLong ||
        line.text.size() > kMaxLeadingBytes - counts_.leadingBytes) {
      fail(lineNumber,
           "no report start in the first " + std::to_string(kMaxLeadingBytes) + " bytes");
      return result_;
    }
    if (line.text.starts_with(kHeaderStart) && !(counts_.leadingBytes <= kReportStart.size() &&
                                                 std::string_view(kReportStart).ends_with(seen))) {
      fail(lineNumber, "damaged report start (no two empty lines and row of " +
                           std::to_string(kReportStars) + " asterisks before the header): got " +
                           quoted(lineAt(line.text, 0)));
      return result_;
    }
    counts_.leadingBytes += line.text.size();
    if (counts_.leadingBytes <= kReportStart.size()) seen.append(line.text);
  }
  while (!in.peek(1).empty()) {
    const Step step = checkReport(in);
    if (step == Step::kDifference) return result_;
    if (step == Step::kTail) break;
  }
  if (in.readError() != 0)
    return {CheckResult::Kind::kUnreadable, 0, std::strerror(in.readError())};
  if (counts_.reports == 0) {
    fail(in.line(), counts_.tailBytes > 0
                        ? "no complete report: the input ends inside the report at line " +
                              std::to_string(counts_.tailLine)
                        : "no report in the input (two empty lines, a row of 80 asterisks and the "
                          "header line)");
    return result_;
  }
  return {CheckResult::Kind::kOk, 0, textSummary(counts_)};
}

CheckResult checkText(InputReader& in, const CheckSettings& settings) {
  TextChecker checker(settings);
  return checker.check(in);
}

}  // namespace sensornet::check
