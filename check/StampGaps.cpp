// SPDX-License-Identifier: MIT
#include "check/StampGaps.h"

#include <algorithm>

namespace sensornet::check {

// Adds the seqs skipped between `below` and `seq` as one run; e.g. below at seq 4 and seq 9 give
// run 5-8, bounded by below's reading and this one. Without `below` the run starts at seq 0 and
// has no low bound.
void StampGaps::opened(const std::optional<Verified>& below, std::uint64_t seq,
                       DateTime::ClockReading reading) {
  const std::uint64_t first = below ? below->seq + 1 : 0;
  if (seq <= first) return;  // nothing skipped
  Run run;
  run.first = first;
  run.last = seq - 1;
  if (below) run.bounds.low = below->reading;
  run.bounds.high = reading;
  runs_.push_back(run);  // above every run before it: the order holds
}

// Runs ascend and do not overlap, so only the last run starting at or below seq can hold it.
std::vector<StampGaps::Run>::const_iterator StampGaps::runOf(std::uint64_t seq) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), seq,
                             [](std::uint64_t s, const Run& r) { return s < r.first; });
  if (it == runs_.begin()) return runs_.end();
  --it;
  return seq <= it->last ? it : runs_.end();
}

std::optional<StampGaps::Bounds> StampGaps::find(std::uint64_t seq) const {
  const auto it = runOf(seq);
  if (it == runs_.end()) return std::nullopt;
  return it->bounds;
}

// Splits the run holding seq around it; e.g. run 5-8 filled at 6 leaves 5-5 (high bound this
// reading) and 7-8 (low bound this reading). Filled at 5 it becomes 6-8, at 8 it becomes 5-7, and
// a run of one seq is erased.
void StampGaps::filled(std::uint64_t seq, DateTime::ClockReading reading) {
  const auto found = runOf(seq);
  if (found == runs_.end()) return;
  const auto at = runs_.begin() + (found - runs_.cbegin());
  Run above = *at;
  above.first = seq + 1;
  above.bounds.low = reading;
  const bool keepBelow = seq > at->first;
  const bool keepAbove = seq < above.last;
  at->last = seq - 1;  // unused when seq is the run's first
  at->bounds.high = reading;
  if (keepBelow && keepAbove) {
    runs_.insert(at + 1, above);
  } else if (keepAbove) {
    *at = above;
  } else if (!keepBelow) {
    runs_.erase(at);
  }
}

}  // namespace sensornet::check
