// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_THRESHOLDS_H_
#define SENSORNET_CHECK_THRESHOLDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check/FleetVerifier.h"

namespace sensornet::check {

// The limits a fleet check's run must keep (--max-missing, --max-p99, --max-p999, --min-rate).
struct Thresholds {
  std::optional<std::uint64_t> maxMissing;  // --max-missing N
  std::optional<double> maxMissingPercent;  // --max-missing P%: of summary.expected
  std::optional<double> maxP99Ms;           // --max-p99 MS
  std::optional<double> maxP999Ms;          // --max-p999 MS
  std::optional<double> minRate;            // --min-rate R: records received a second
  // --max-address-loss N or P% (of summary.expected): what each address of --subscribe-all may
  // lose that another delivered.
  std::optional<std::uint64_t> maxAddressLoss;
  std::optional<double> maxAddressLossPercent;
  bool any() const {
    return maxMissing || maxMissingPercent || maxP99Ms || maxP999Ms || minRate || maxAddressLoss ||
           maxAddressLossPercent;
  }
};

// Reads the value of threshold option `name` ("--max-missing", "--max-p99", "--max-p999",
// "--min-rate", "--max-address-loss") into `into`. --max-missing and --max-address-loss take a
// whole number or a plain decimal from 0 to 100 followed by %; the others a plain decimal (digits,
// an optional fraction), at most 1e9. Returns none, or the usage error (one line naming the option
// and the value).
std::optional<std::string> readThreshold(std::string_view name, const std::string& text,
                                         Thresholds& into);

// The verdict of a fleet check's summary under `thresholds`, `strict` and the contract of the
// QoS its records came at (`qos`: the lowest one that carried a record of a live run; none
// offline). It fails (exit 1) on what FleetSummary::exitCode(strict) fails, with two changes:
// missing records fail unless --max-missing allows that many; at QoS 2 a duplicate fails (an
// exactly-once delivery delivered twice). At QoS 1 duplicates are allowed (at least once), at
// QoS 0 and offline as exitCode has it. Every breached threshold fails it too, a latency threshold
// also when no latency was measured, --max-address-loss also without counts per address. With
// counts per address (--subscribe-all), an address that delivered no record fails it whatever
// the thresholds: nothing through it proves nothing of it. Fills summary.qos, rule, thresholds,
// breached and verdict, and returns the verdict.
int judge(FleetSummary& summary, const Thresholds& thresholds, bool strict, std::optional<int> qos);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_THRESHOLDS_H_
