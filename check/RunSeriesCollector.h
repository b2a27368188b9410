// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_RUNSERIESCOLLECTOR_H_
#define SENSORNET_CHECK_RUNSERIESCOLLECTOR_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "check/LatencyHistogram.h"
#include "check/RunSeries.h"

namespace sensornet::check::internal {

// One thread's share of a RunSeries: what it counted in each second, as changes. Each count of a
// second is written by the one thread that counts it (the receiving thread: records received and
// what it finds corrupt itself; a worker: the rest of its nodes'), so the shares summed second by
// second are the same for any number of workers. The missing so far is kept as its change within
// the second and summed up from the first second on once the shares are joined.
//
// Cost: at() compares the second with the previous call's and only looks it up when it differs
// (once a second in a live check); a latency adds into a short sorted vector.
class RunSeriesCollector {
 public:
  struct Second {
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t corrupt = 0;
    std::int64_t gaps = 0;  // the change of the missing so far
    SparseLatency latency;
  };

  Second& at(std::int64_t unixSecond) {
    if (last_ == nullptr || lastSecond_ != unixSecond) {
      last_ = &seconds_[unixSecond];
      lastSecond_ = unixSecond;
    }
    return *last_;
  }

  static void addLatency(Second& second, std::uint64_t us);

  // Adds this share into `joined`, second by second.
  void joinInto(std::map<std::int64_t, Second>& joined) const;

  // The series of the joined shares; `whole` is the run's latency (empty without latency).
  static RunSeries series(const std::map<std::int64_t, Second>& joined,
                          const LatencyHistogram& whole);

 private:
  std::map<std::int64_t, Second> seconds_;  // nodes stay put: last_ stays valid
  Second* last_ = nullptr;
  std::int64_t lastSecond_ = 0;
};

// The non-empty buckets of `histogram` and its largest value.
SparseLatency sparseOf(const LatencyHistogram& histogram);
// Adds `from` into `into`, bucket by bucket.
void addSparse(SparseLatency& into, const SparseLatency& from);

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_RUNSERIESCOLLECTOR_H_
