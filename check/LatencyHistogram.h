// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_LATENCYHISTOGRAM_H_
#define SENSORNET_CHECK_LATENCYHISTOGRAM_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace sensornet::check {

// A LatencyHistogram counts values (microseconds) in log-linear buckets, with no storage per
// value: the values below 256 each in a bucket of their own, every octave [2^e, 2^(e+1)) above in
// 128 buckets of width 2^(e-7). A bucket is shown by its middle, which is at most half a width,
// 2^(e-8), from any value in it: at most 1/256 (0.4 %) of the value. Values from 2^40 on (12 days)
// go into the last bucket; the largest value is kept exactly.
class LatencyHistogram {
 public:
  static constexpr std::uint64_t kExact = 256;
  static constexpr unsigned kSubBits = 7;  // 128 buckets an octave
  static constexpr unsigned kTopOctave = 39;
  // The exact ones, octaves 8 to kTopOctave, and one for every larger value.
  static constexpr std::size_t kBuckets =
      kExact + (kTopOctave - 7) * (std::size_t{1} << kSubBits) + 1;

  void add(std::uint64_t value);
  void merge(const LatencyHistogram& other);
  void clear();
  // Adds `n` values of bucket `index`, the largest of them `max` (a histogram read back bucket
  // by bucket). REQUIRES: index < kBuckets; bucketOf(max) == index when n > 0.
  void addBucket(std::size_t index, std::uint64_t n, std::uint64_t max);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The values counted in bucket `index`. REQUIRES: index < kBuckets.
  std::uint64_t bucketCount(std::size_t index) const { return counts_[index]; }
  // The value of rank ceil(q * count) (1-based) in ascending order, within 1/256 of it (exact
  // below kExact); never above max() nor below the smallest value's bucket.
  // REQUIRES: count() > 0, 0 < q <= 1.
  std::uint64_t quantile(double q) const;

  // The bucket of `value`, and the smallest value and width of bucket `index`.
  static std::size_t bucketOf(std::uint64_t value);
  static std::uint64_t bucketLow(std::size_t index);
  static std::uint64_t bucketWidth(std::size_t index);

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_LATENCYHISTOGRAM_H_
