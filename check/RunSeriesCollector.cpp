// SPDX-License-Identifier: MIT
#include "check/RunSeriesCollector.h"

#include <algorithm>

namespace sensornet::check::internal {

// Keeps the invariant of SparseLatency: lower_bound finds the bucket's place in the ascending
// list, so a new index is inserted there with count 1 and an existing one is only incremented;
// e.g. buckets {(3,2),(7,1)} and a value in bucket 5 give {(3,2),(5,1),(7,1)}.
void RunSeriesCollector::addLatency(Second& second, std::uint64_t us) {
  auto& buckets = second.latency.buckets;
  const auto index = static_cast<std::uint32_t>(LatencyHistogram::bucketOf(us));
  const auto at = std::lower_bound(buckets.begin(), buckets.end(), index,
                                   [](const auto& b, std::uint32_t i) { return b.first < i; });
  if (at != buckets.end() && at->first == index) {
    ++at->second;
  } else {
    buckets.insert(at, {index, 1});
  }
  second.latency.maxUs = std::max(second.latency.maxUs, us);
}

// Merges two ascending lists in one pass, summing the counts of an index both hold; e.g.
// {(2,1),(5,3)} plus {(5,1),(9,2)} gives {(2,1),(5,4),(9,2)}, still ascending with no count 0.
void addSparse(SparseLatency& into, const SparseLatency& from) {
  // An empty `from` leaves `into` as it is, its maxUs included.
  if (from.buckets.empty()) return;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sum;
  sum.reserve(into.buckets.size() + from.buckets.size());
  auto a = into.buckets.begin();
  auto b = from.buckets.begin();
  while (a != into.buckets.end() || b != from.buckets.end()) {
    if (b == from.buckets.end() || (a != into.buckets.end() && a->first < b->first)) {
      sum.push_back(*a++);
    } else if (a == into.buckets.end() || b->first < a->first) {
      sum.push_back(*b++);
    } else {
      sum.emplace_back(a->first, a->second + b->second);
      ++a;
      ++b;
    }
  }
  into.buckets = std::move(sum);
  into.maxUs = std::max(into.maxUs, from.maxUs);
}

// joined[unixSecond] starts a second absent so far at all zeros; every count is a sum, so the
// order in which shares are joined does not change the result.
void RunSeriesCollector::joinInto(std::map<std::int64_t, Second>& joined) const {
  for (const auto& [unixSecond, s] : seconds_) {
    Second& j = joined[unixSecond];
    j.received += s.received;
    j.duplicates += s.duplicates;
    j.outOfOrder += s.outOfOrder;
    j.corrupt += s.corrupt;
    j.gaps += s.gaps;
    addSparse(j.latency, s.latency);
  }
}

RunSeries RunSeriesCollector::series(const std::map<std::int64_t, Second>& joined,
                                     const LatencyHistogram& whole) {
  RunSeries series;
  series.seconds.reserve(joined.size());
  // Signed because a second's gaps may be negative (gaps closed there), while the sum from the
  // first second on gives the missing so far.
  std::int64_t missing = 0;
  for (const auto& [unixSecond, s] : joined) {
    missing += s.gaps;
    RunSecond r;
    r.unixSecond = unixSecond;
    r.received = s.received;
    r.duplicates = s.duplicates;
    r.outOfOrder = s.outOfOrder;
    r.corrupt = s.corrupt;
    // Never below 0: a gap closes only after it opened (at an earlier or the same second of
    // its node's records, or a later one of a record stamped earlier: then the sum dips).
    r.missingSoFar = static_cast<std::uint64_t>(std::max<std::int64_t>(0, missing));
    r.latency = s.latency;
    series.seconds.push_back(std::move(r));
  }
  // The whole run's latency comes from the dense histogram `whole`, not from adding up the
  // seconds' buckets.
  series.latency = sparseOf(whole);
  return series;
}

SparseLatency sparseOf(const LatencyHistogram& histogram) {
  SparseLatency s;
  // Without any value there is no bucket and maxUs stays 0.
  if (histogram.count() == 0) return s;
  for (std::size_t i = 0; i < LatencyHistogram::kBuckets; ++i)
    if (const std::uint64_t n = histogram.bucketCount(i); n > 0)
      s.buckets.emplace_back(static_cast<std::uint32_t>(i), n);
  s.maxUs = histogram.max();
  return s;
}

}  // namespace sensornet::check::internal
