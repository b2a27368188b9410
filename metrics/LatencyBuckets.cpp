// SPDX-License-Identifier: MIT
#include "metrics/LatencyBuckets.h"

#include <bit>

namespace sensornet::metrics {

using check::LatencyHistogram;

// Snaps decimal latency bounds onto bucket edges of check::LatencyHistogram and reads Prometheus
// data from it. latencyBoundsUs snaps each bound with nearestEdge, cumulativeCounts sums whole
// buckets below each edge, and estimatedSumUs weights each bucket by its middle.
std::uint64_t nearestEdge(std::uint64_t us) {
  if (us < LatencyHistogram::kExact) return us;
  // e is the octave index. For example, 5000 has bit_width 13, so e is 12 and width is 32;
  // (5000+16)/32 truncates to 156, which gives 4992.
  const unsigned e = static_cast<unsigned>(std::bit_width(us)) - 1;
  const std::uint64_t width = std::uint64_t{1} << (e - LatencyHistogram::kSubBits);
  return (us + width / 2) / width * width;
}

std::vector<std::uint64_t> latencyBoundsUs() {
  std::vector<std::uint64_t> bounds;
  // Six decades times three steps gives 18 bounds from 100 us to 50 s; 60 s is appended as the
  // 19th.
  for (std::uint64_t decade = 100; decade <= 10000000; decade *= 10)
    for (const std::uint64_t step : {1, 2, 5}) bounds.push_back(nearestEdge(decade * step));
  bounds.push_back(nearestEdge(60000000));
  return bounds;
}

std::vector<std::uint64_t> cumulativeCounts(const LatencyHistogram& h,
                                            const std::vector<std::uint64_t>& boundsUs) {
  std::vector<std::uint64_t> out;
  out.reserve(boundsUs.size() + 1);
  std::size_t bucket = 0;
  std::uint64_t below = 0;
  for (const std::uint64_t bound : boundsUs) {
    // Every bucket whose low end is below an edge lies wholly below it.
    while (bucket < LatencyHistogram::kBuckets && LatencyHistogram::bucketLow(bucket) < bound)
      below += h.bucketCount(bucket++);
    out.push_back(below);
  }
  out.push_back(h.count());
  return out;
}

double estimatedSumUs(const LatencyHistogram& h) {
  double sum = 0;
  for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
    const std::uint64_t n = h.bucketCount(i);
    if (n == 0) continue;
    // A bucket covers low to low+width-1, so its middle is low plus (width-1)/2.
    const double middle = static_cast<double>(LatencyHistogram::bucketLow(i)) +
                          static_cast<double>(LatencyHistogram::bucketWidth(i) - 1) / 2;
    sum += middle * static_cast<double>(n);
  }
  return sum;
}

}  // namespace sensornet::metrics
