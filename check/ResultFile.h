// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_RESULTFILE_H_
#define SENSORNET_CHECK_RESULTFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check/FleetVerifier.h"
#include "src/Fleet.h"
#include "src/Shard.h"

namespace sensornet::check {

// What one check of a shard of a fleet leaves for a merge (check/ResultFormat.h): the fleet it
// checked and everything it counted. summary.latency is not kept: it is computed again from
// summary.series.latency, bucket by bucket.
struct ShardResult {
  std::uint32_t firstNode = 1;
  std::uint32_t lastNode = 1;
  // --shard K/N: firstNode-lastNode are part K of the fleet shard->fleet; none: an unsharded
  // check (a version 1 file).
  std::optional<fleet::Shard> shard;
  std::optional<std::uint64_t> count;
  fleet::Clock clock = fleet::Clock::kReal;
  std::uint64_t periodUs = 0;
  std::optional<int> qos;  // a live check's (the lowest that carried a record); none offline
  // What the notifications were checked against: a merge of shards that differ here would add up
  // counts of different questions.
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  bool notifications = false;  // --notifications: every matching data set's had to come
  // --template: the SHA-256 of its file, 64 lowercase hexadecimal digits; none for the built-in
  // records (a version 1 or 2 file).
  std::optional<std::string> templateSha256;
  FleetSummary summary;  // its seed, seedGiven and live too
};

// The percentiles of a latency histogram kept bucket by bucket, as the verifier computes them
// from its own; none without any bucket.
std::optional<LatencyFigures> latencyFigures(const SparseLatency& latency);

// The result of a run of `settings` (with settings.recordTemplate, its document's digest).
ShardResult shardResult(const FleetCheckSettings& settings, const FleetSummary& summary,
                        std::optional<int> qos);

// The result as its file holds it: canonical JSON (keys sorted, no space), no newline.
std::string resultJson(const ShardResult& result);

// Reads a result file's bytes: the result, or why it is refused (one line): not JSON, another
// format or version (1, 2 with its shard or its counts per address, or 3 with its template's
// digest), a shard whose node range
// is not its part of its fleet, a key missing, unknown or of the wrong type, or counts that
// disagree with each other (records received that are neither verified, corrupt, stale nor
// misrouted; losses that do not sum to the missing, lie outside the node range or are out of
// order; a series or latency histogram that does not sum to the counts). Never throws.
std::variant<ShardResult, std::string> readResultJson(std::string_view bytes);

// Writes `result` to `path` whole or not at all: into a temporary file beside it, flushed to the
// disk, then renamed over it. Returns none, or the error "writing PATH: <reason>".
std::optional<std::string> writeResultFile(const std::string& path, const ShardResult& result);
// Reads `path` (at most 1 GiB): the result, or the error "PATH: <reason>".
std::variant<ShardResult, std::string> readResultFile(const std::string& path);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_RESULTFILE_H_
