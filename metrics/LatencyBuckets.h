// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_LATENCYBUCKETS_H_
#define SENSORNET_METRICS_LATENCYBUCKETS_H_

#include <array>
#include <cstdint>
#include <vector>

#include "check/LatencyHistogram.h"

namespace sensornet::metrics {

// The `le` bounds of the checker's latency histogram, in microseconds: the series 1, 2, 5 from
// 100 us to 50 s and then 60 s, each moved to the nearest edge of a check::LatencyHistogram
// bucket (a multiple of its octave's width 2^(e-7)), so that the count below a bound is a sum of
// whole buckets, exact. 5 ms becomes 4992 us (octave 12, width 32: 156 * 32), 60 s 60030976 us
// (octave 25, width 2^18: 229 * 2^18).
std::vector<std::uint64_t> latencyBoundsUs();

// The bucket edge nearest `us` (halves go up). REQUIRES: us > 0.
std::uint64_t nearestEdge(std::uint64_t us);

// Cumulative counts of `h` below each of `boundsUs` (ascending bucket edges), then the total. A
// latency is measured in whole microseconds, rounded down, so a record below bound B in whole
// microseconds is one below B exactly: the counts are those of `le` B.
std::vector<std::uint64_t> cumulativeCounts(const check::LatencyHistogram& h,
                                            const std::vector<std::uint64_t>& boundsUs);

// The sum of `h` in microseconds, each bucket's values taken at its middle: within 1/256 of the
// true sum (the histogram keeps no sum of its own, so that a record costs no more).
double estimatedSumUs(const check::LatencyHistogram& h);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_LATENCYBUCKETS_H_
