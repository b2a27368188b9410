// SPDX-License-Identifier: MIT
#include "check/LatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

namespace sensornet::check {

namespace {

constexpr std::uint64_t kSub = std::uint64_t{1} << LatencyHistogram::kSubBits;

}  // namespace

std::size_t LatencyHistogram::bucketOf(std::uint64_t value) {
  if (value < kExact) return static_cast<std::size_t>(value);
  // Octave e >= 8 (kExact = 2^8): the top kSubBits + 1 bits of the value pick its bucket.
  const unsigned e = static_cast<unsigned>(std::bit_width(value)) - 1;
  if (e > kTopOctave) return kBuckets - 1;
  const unsigned shift = e - kSubBits;
  const std::uint64_t sub = (value >> shift) - kSub;  // 0 to 127
  return static_cast<std::size_t>(kExact + (e - 8) * kSub + sub);
}

std::uint64_t LatencyHistogram::bucketLow(std::size_t index) {
  if (index < kExact) return index;
  const std::uint64_t above = index - kExact;
  const unsigned e = static_cast<unsigned>(above / kSub) + 8;
  return (kSub + above % kSub) << (e - kSubBits);
}

std::uint64_t LatencyHistogram::bucketWidth(std::size_t index) {
  if (index < kExact) return 1;
  const unsigned e = static_cast<unsigned>((index - kExact) / kSub) + 8;
  return std::uint64_t{1} << (e - kSubBits);
}

void LatencyHistogram::add(std::uint64_t value) {
  ++counts_[bucketOf(value)];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

void LatencyHistogram::addBucket(std::size_t index, std::uint64_t n, std::uint64_t max) {
  assert(index < kBuckets);
  if (n == 0) return;
  counts_[index] += n;
  count_ += n;
  max_ = std::max(max_, max);
}

void LatencyHistogram::clear() { *this = LatencyHistogram(); }

std::uint64_t LatencyHistogram::quantile(double q) const {
  assert(count_ > 0 && q > 0 && q <= 1);
  // The rank of the nearest-rank definition: ceil(q * n), at least 1.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) {
      if (i == kBuckets - 1) return max_;
      // The middle of the bucket, (width - 1) / 2 above its low end, but never beyond the largest
      // value seen (which lies in the last bucket that holds any).
      return std::min(max_, bucketLow(i) + (bucketWidth(i) - 1) / 2);
    }
  }
  return max_;
}

}  // namespace sensornet::check
