// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_RUNSERIES_H_
#define SENSORNET_CHECK_RUNSERIES_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace sensornet::check {

// A latency histogram with only its non-empty buckets: (LatencyHistogram bucket index, count),
// ascending by index, no count 0. A second of a run fills a few hundred of the 4,353 buckets at
// most, so a series of an hour stays small where dense histograms would take 35 KB a second.
struct SparseLatency {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> buckets;
  std::uint64_t maxUs = 0;  // the largest value, exactly; 0 with no bucket
};

// What a check saw in one second of its run.
struct RunSecond {
  // Seconds since the Unix epoch: of the arrival in a live check, of the record's stamp in a
  // capture's. Two shards of one fleet checked on two machines fill the same seconds.
  std::int64_t unixSecond = 0;
  std::uint64_t received = 0;  // records that arrived (or were stamped) in this second
  std::uint64_t duplicates = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t corrupt = 0;       // records and notifications
  std::uint64_t missingSoFar = 0;  // at the end of the second, as the progress line counts it
  SparseLatency latency;           // of this second's records; empty without latency
};

// A check's run second by second, and its whole latency: what a report plots and a result file
// keeps for a merge. Seconds ascend with none repeated; a second without any record may be
// absent.
struct RunSeries {
  std::vector<RunSecond> seconds;
  SparseLatency latency;  // the whole run's, bucket by bucket
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_RUNSERIES_H_
