// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_MERGE_H_
#define SENSORNET_CHECK_MERGE_H_

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check/CheckOptions.h"
#include "check/ResultFile.h"

namespace sensornet::check {

// A result and the file it was read from, for the errors that name it.
struct NamedResult {
  std::string name;
  ShardResult result;
};

// One fleet's summary from the results of its shards, exact: every count summed, the losses
// node by node, the latency histograms bucket by bucket (the percentiles computed from their
// sum), the series second by second (a shard's missing so far carried over the seconds it has
// none of). The first message of each kind is that of the shard with the lowest nodes that has
// one; the time is the longest shard's (they ran side by side); the seed given only when every
// shard was given it. Refused (the error names the files): results of --shard that are not
// every part of one split of one fleet exactly once (a part missing, twice, of another N or
// fleet) or mixed with results of no shard, node ranges that overlap, results that disagree on
// the seed, the count, the clock, the period, whether they were live or the addresses they
// subscribed through (--subscribe-all: the counts of each address are summed).
// REQUIRES: !results.empty().
struct Merged {
  FleetSummary summary;
  std::optional<int> qos;  // of live results: the lowest
};
std::variant<Merged, std::string> mergeResults(std::vector<NamedResult> results);

// sensornet-check --merge FILE...: reads every file, merges them and writes the summary (text,
// or JSON with --json) as a fleet check does, judged by judge() under options.thresholds and
// --strict. Exit 0 or 1 as judged, and 1 when a shard received no record ("sensornet-check:
// error: --merge: FILE received no record" after the summary); 2 for a file that cannot be read or
// is refused, or results that cannot be merged. REQUIRES: !options.merge.empty().
int runMerge(const CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_MERGE_H_
