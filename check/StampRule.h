// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_STAMPRULE_H_
#define SENSORNET_CHECK_STAMPRULE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "check/CheckSettings.h"
#include "src/DateTime.h"

namespace sensornet::check {

// A StampRule proves the time stamps of a capture against the generations they belong to, one
// accepted report (or record) after the other, in constant memory:
//
// - Virtual clock: the stamp of generation g is exactly the one virtualClockReading gives for
//   the seed, g and the period, to the millisecond.
// - Real clock with a period P > 0: for any two accepted generations g1 <= g2 stamped t1 and t2,
//   t2 >= t1 + (g2 - g1) * P - kEarlyMs and t2 <= t1 + (g2 - g1) * P * (100 + kDriftPercent) / 100
//   + kLateMs. A live run sleeps a whole period after each generation, so its stamps only drift
//   later; the feed keeps to its schedule but a loaded machine wakes it late now and then.
// - Real clock without a period: only the order (checked by the callers).
// - Any clock: the same generation again carries the same stamp.
//
// The figures were measured on two cores beside two busy loops, with `sensornet`, the feed at
// --period 1000 and at --period 10 running at once for 150 s: the live run drifted 6.3 ms a
// generation on average and 13.9 ms at most over any ten or more generations (1.4 % of its
// period), a single generation came at most 32 ms late; the feed's data sets were at most 158 ms
// late and never drifted. Each bound is three times or more what was seen.
class StampRule {
 public:
  static constexpr std::int64_t kEarlyMs = 500;
  static constexpr std::int64_t kLateMs = 1000;
  static constexpr std::int64_t kDriftPercent = 5;

  StampRule(fleet::Clock clock, std::uint32_t periodMs);
  // The same for one node of a fleet whose data sets come `periodUs` apart (0: none), the node
  // `offsetUs` into each period: under the virtual clock generation g of fleet seed S is stamped
  // virtualClockReading(S, g, step, offsetUs), step = periodUs or a second when it is 0 (the seed
  // given to check() is then the fleet's); under the real clock the bounds above hold with P =
  // periodUs (the offset is part of every stamp, so it drops out of every difference).
  StampRule(fleet::Clock clock, std::uint64_t periodUs, std::uint64_t offsetUs);

  // The stamp format a reason shows an expected stamp in.
  enum class Form { kStream, kIso8601 };

  // Checks that generation `generation` of `seed` may be stamped `reading` after the generations
  // accepted so far. Returns why not: a text naming the generation and the bound, with the
  // expected stamp in `form` under the virtual clock; none when it may.
  std::optional<std::string> check(std::uint32_t seed, std::uint64_t generation,
                                   DateTime::ClockReading reading, Form form) const;
  // Takes generation `generation`, stamped `reading`, into the bounds of the later ones.
  // REQUIRES: check() gave none for them.
  void accept(std::uint64_t generation, DateTime::ClockReading reading);

  // The generations a first report stamped `reading` can be of `seed` when the seed is the
  // calendar second the run started in (a seed given by no one): under the virtual clock the one
  // generation whose stamp it is, under the real clock with a period those the bounds above allow
  // from a start within that second (plus kLateMs), with no period none (any may be). Empty
  // (first > last) when no generation can be.
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool empty() const { return first > last; }
  };
  std::optional<Range> generationsFromClockSeed(std::uint32_t seed,
                                                DateTime::ClockReading reading) const;

 private:
  fleet::Clock clock_;
  // The rule works in microseconds: a fleet's period (from a rate) need not be whole ms.
  std::int64_t periodUs_;
  std::uint64_t offsetUs_ = 0;
  bool have_ = false;
  std::uint64_t lastGeneration_ = 0;
  std::int64_t lastMs_ = 0;
  // The largest offset t - g * P accepted (us), and the generation and stamp (ms) that gave it.
  std::int64_t earliestOffset_ = 0;
  std::uint64_t earliestGeneration_ = 0;
  std::int64_t earliestMs_ = 0;
  // The smallest 100 * t - g * P * (100 + kDriftPercent) accepted (us), with its generation and
  // stamp (ms).
  std::int64_t latestSlack_ = 0;
  std::uint64_t latestGeneration_ = 0;
  std::int64_t latestMs_ = 0;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_STAMPRULE_H_
