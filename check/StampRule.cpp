// SPDX-License-Identifier: MIT
#include "check/StampRule.h"

#include <chrono>

#include "check/CheckResult.h"
#include "src/Generation.h"
#include "src/Notification.h"

namespace sensornet::check {

namespace {

// Generations beyond this many periods (2^44 ms: 557 years) have no stamp a DateTime can name;
// refusing them keeps every product below 2^62: 100 * t < 2^59 and g * P * 105 < 2^61 (in us).
constexpr std::int64_t kMaxSpanUs = (std::int64_t{1} << 44) * 1000;

// A period in us as milliseconds: "1000", or "33.333" when it is not whole.
std::string shownPeriod(std::int64_t us) {
  // Whole milliseconds first, then any remainder as a fraction of exactly three digits, so 33333
  // us shows as "33.333" and 1500 us as "1.500", never "1.5".
  std::string text = std::to_string(us / 1000);
  if (const std::int64_t part = us % 1000; part != 0) {
    const char digits[] = {'.', static_cast<char>('0' + part / 100),
                           static_cast<char>('0' + part / 10 % 10),
                           static_cast<char>('0' + part % 10)};
    text.append(digits, sizeof digits);
  }
  return text;
}

// Floors toward negative infinity rather than truncating toward zero, so a reading with a fraction
// of a millisecond always lands on the millisecond at or below it.
std::int64_t millisecondsOf(DateTime::ClockReading reading) {
  return std::chrono::floor<std::chrono::milliseconds>(reading).count();
}

// The stamp of reading `ms` as a report or a record shows it, quoted.
std::string shownStamp(std::int64_t ms, StampRule::Form form) {
  // The stamp is built the way the writer builds it, from the milliseconds and
  // Notification::kTimeZoneHours, so the quoted text is the one a record of that reading would
  // carry.
  const DateTime stamp(std::chrono::milliseconds(ms), Notification::kTimeZoneHours);
  char text[DateTime::kStampCapacity + DateTime::kIso8601Capacity];
  // writeStamp returns the end just past its newline, so one is taken off; writeIso8601 returns
  // the end of its last character.
  const char* end = form == StampRule::Form::kStream
                        ? stamp.writeStamp(text) - 1  // without its newline
                        : stamp.writeIso8601(text, Notification::kTimeZoneHours);
  return quoted(std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

StampRule::StampRule(fleet::Clock clock, std::uint32_t periodMs)
    : clock_(clock), periodUs_(std::int64_t{periodMs} * 1000) {}

StampRule::StampRule(fleet::Clock clock, std::uint64_t periodUs, std::uint64_t offsetUs)
    : clock_(clock), periodUs_(static_cast<std::int64_t>(periodUs)), offsetUs_(offsetUs) {}

// Three checks in turn: a repeated generation against its first stamp, under any clock; then the
// exact stamp under the virtual clock; then the early and late bounds under the real clock.
std::optional<std::string> StampRule::check(std::uint32_t seed, std::uint64_t generation,
                                            DateTime::ClockReading reading, Form form) const {
  const std::int64_t ms = millisecondsOf(reading);
  const std::string name = "generation " + std::to_string(generation);
  // Only the most recently accepted generation is remembered, so a repeat is compared only while
  // no other generation has been accepted since.
  if (have_ && generation == lastGeneration_ && ms != lastMs_)
    return "time stamp of a repeat of " + name + " differs from its first " +
           shownStamp(lastMs_, form);
  if (clock_ == fleet::Clock::kVirtual) {
    // Both as DateTime shows them: the local milliseconds, clamped as the writer clamps.
    const auto stepUs = periodUs_ == 0 ? std::uint64_t{1000000} : std::uint64_t(periodUs_);
    const auto expected = virtualClockReading(seed, generation, stepUs, offsetUs_);
    // Both readings go through DateTime before they are compared, so readings the writer clamps or
    // shows alike count as equal.
    const auto local = [](DateTime::ClockReading r) {
      return DateTime(r, Notification::kTimeZoneHours).getMillisecondsSince1January1970();
    };
    if (local(expected) != local(reading))
      return "time stamp is not " + name + "'s under the virtual clock: expected " +
             shownStamp(millisecondsOf(expected), form);
    return std::nullopt;
  }
  // With no period there is no bound, and before the first accept there is nothing to bound
  // against, so the first stamp of a real-clock run passes here.
  if (periodUs_ == 0 || !have_) return std::nullopt;
  // kMaxSpanUs / periodUs_ is the most generations allowed: at a period of 1000 ms, 2^44 * 1000 /
  // 1000000, about 17.6 billion, which keeps g * periodUs_ * 105 within range.
  if (generation > static_cast<std::uint64_t>(kMaxSpanUs / periodUs_))
    return name + " is beyond any stamp at a period of " + shownPeriod(periodUs_) + " ms";
  const auto g = static_cast<std::int64_t>(generation);
  const std::int64_t us = ms * 1000;
  const std::string rule = " (period " + shownPeriod(periodUs_) + " ms, ";
  // The early bound t2 >= t1 + (g2 - g1) * P - kEarlyMs rearranged as t2 - g2 * P >= (t1 - g1 * P)
  // - kEarlyMs; the largest accepted offset gives the tightest bound. Say P = 1000 ms and
  // generation 0 was stamped 1000 ms (offset 1000000 us): generation 3 at 3400 ms has offset
  // 400000, below 500000, so it is too early.
  if (us - g * periodUs_ < earliestOffset_ - kEarlyMs * 1000) {
    // The smallest stamp allowed, converted from microseconds to milliseconds by dividing by 1000.
    const std::int64_t earliest = (earliestOffset_ + g * periodUs_ - kEarlyMs * 1000) / 1000;
    return "time stamp too early for " + name + ": at least " + shownStamp(earliest, form) +
           " after generation " + std::to_string(earliestGeneration_) + " at " +
           shownStamp(earliestMs_, form) + rule + "less " + std::to_string(kEarlyMs) + " ms)";
  }
  const std::int64_t perGeneration = periodUs_ * (100 + kDriftPercent);
  // The late bound is multiplied by 100 so that the 5 % drift stays in whole numbers. With P =
  // 1000 ms and generation 0 at 1000 ms (slack 1e8), generation 10 at 12600 ms has slack 1.26e9 -
  // 1.05e9 = 2.1e8, above 1e8 + 1e8, so it is too late; 12500 ms is the most allowed.
  if (100 * us - g * perGeneration > latestSlack_ + 100 * kLateMs * 1000) {
    // Dividing by 100000 takes off both the factor of 100 and the conversion from microseconds to
    // milliseconds.
    const std::int64_t latest = (latestSlack_ + 100 * kLateMs * 1000 + g * perGeneration) / 100000;
    return "time stamp too late for " + name + ": at most " + shownStamp(latest, form) +
           " after generation " + std::to_string(latestGeneration_) + " at " +
           shownStamp(latestMs_, form) + rule + "plus " + std::to_string(kDriftPercent) +
           " % and " + std::to_string(kLateMs) + " ms)";
  }
  return std::nullopt;
}

// The repeat check reads the last generation and stamp under every clock, so they are stored
// before the returns that skip the bounds.
void StampRule::accept(std::uint64_t generation, DateTime::ClockReading reading) {
  const std::int64_t ms = millisecondsOf(reading);
  const bool first = !have_;
  have_ = true;
  lastGeneration_ = generation;
  lastMs_ = ms;
  if (clock_ == fleet::Clock::kVirtual || periodUs_ == 0) return;
  // A generation check refused leaves the bounds untouched, and g * periodUs_ below cannot
  // overflow.
  if (generation > static_cast<std::uint64_t>(kMaxSpanUs / periodUs_)) return;  // check refused it
  const auto g = static_cast<std::int64_t>(generation);
  const std::int64_t us = ms * 1000;
  const std::int64_t offset = us - g * periodUs_;
  // A stamp that is later relative to its schedule raises the floor for every later generation;
  // the generation and stamp are kept only to name them in a reason.
  if (first || offset > earliestOffset_) {
    earliestOffset_ = offset;
    earliestGeneration_ = generation;
    earliestMs_ = ms;
  }
  const std::int64_t slack = 100 * us - g * periodUs_ * (100 + kDriftPercent);
  // The smallest slack is the stamp that ran least late, so it gives the tightest ceiling.
  if (first || slack < latestSlack_) {
    latestSlack_ = slack;
    latestGeneration_ = generation;
    latestMs_ = ms;
  }
}

std::optional<StampRule::Range> StampRule::generationsFromClockSeed(
    std::uint32_t seed, DateTime::ClockReading reading) const {
  // The milliseconds since the start of the seed's calendar second.
  const std::int64_t since = millisecondsOf(reading) - std::int64_t{seed} * 1000;
  constexpr Range kNone{1, 0};
  // Only single streams (whole milliseconds, no offset) ask for this.
  const std::int64_t periodMs = periodUs_ / 1000;
  if (clock_ == fleet::Clock::kVirtual) {
    const std::int64_t step = periodMs == 0 ? 1000 : periodMs;
    // Under the virtual clock the stamp is the start plus a whole number of steps: with a step of
    // 1000 ms, a reading 3000 ms in gives generation 3 alone, and 3500 ms gives none.
    if (since < 0 || since % step != 0) return kNone;
    const auto g = static_cast<std::uint64_t>(since / step);
    return Range{g, g};
  }
  // No period under the real clock: any generation may be the one, given as no range at all.
  if (periodMs == 0) return std::nullopt;
  // Generation g of a run started at seed * 1000 + s (0 <= s < 1000) is stamped from
  // seed * 1000 + g * P - kEarlyMs to seed * 1000 + 1000 + kLateMs + g * P * (100 + drift) / 100.
  if (since + kEarlyMs < 0) return kNone;
  // The largest g whose earliest stamp g * P - kEarlyMs is not after the reading: P = 1000 and
  // 12500 ms in gives 13000 / 1000 = 13.
  const auto last = static_cast<std::uint64_t>((since + kEarlyMs) / periodMs);
  // How far the reading lies past the latest start (the end of the second plus kLateMs); the first
  // generation is the smallest g with g * P * 105 / 100 >= that, by rounding the division up:
  // 12500 ms in gives 10500, and 1050000 / 105000 = 10, so the range is 10 to 13.
  const std::int64_t beyond = since - 1000 - kLateMs;
  const std::int64_t perGeneration = periodMs * (100 + kDriftPercent);
  const std::uint64_t first =
      beyond <= 0 ? 0
                  : static_cast<std::uint64_t>((100 * beyond + perGeneration - 1) / perGeneration);
  return Range{first, last};
}

}  // namespace sensornet::check
