// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the reader of --merge's result files. Whatever it accepts must be a
// result that writes back to bytes the reader accepts again and writes back the same (the
// writer's form is canonical: one text for one result), and that merges with a copy of itself
// moved past its own nodes into a summary of exactly twice its counts, second by second; a
// shard's result merges alone only when its split has one part.
// A crash, a sanitizer report, an exception or any of those properties broken is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "check/FleetReport.h"
#include "check/Merge.h"
#include "check/ResultFile.h"
#include "check/Thresholds.h"

namespace {

using sensornet::check::ShardResult;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = sensornet::check::readResultJson(bytes);
  const auto* result = std::get_if<ShardResult>(&read);
  if (result == nullptr) return 0;

  const std::string written = sensornet::check::resultJson(*result);
  auto again = sensornet::check::readResultJson(written);
  const auto* back = std::get_if<ShardResult>(&again);
  require(back != nullptr);
  require(sensornet::check::resultJson(*back) == written);

  // A part of a split merges alone only when it is the whole split.
  if (result->shard) {
    auto alone = sensornet::check::mergeResults({{"a", *result}});
    require(std::holds_alternative<sensornet::check::Merged>(alone) == (result->shard->count == 1));
  }

  // The doubling below moves a copy past the nodes, which no split holds: as results of no shard.
  ShardResult r = *result;
  r.shard.reset();
  const std::uint32_t nodes = r.lastNode - r.firstNode + 1;
  if (std::uint64_t{r.lastNode} + nodes > 1000000) return 0;
  ShardResult moved = r;
  moved.firstNode += nodes;
  moved.lastNode += nodes;
  for (auto& loss : moved.summary.losses) loss.node += nodes;
  auto merged = sensornet::check::mergeResults({{"a", r}, {"b", moved}});
  const auto* m = std::get_if<sensornet::check::Merged>(&merged);
  require(m != nullptr);
  const sensornet::check::FleetSummary& s = m->summary;
  const sensornet::check::FleetSummary& one = r.summary;
  require(s.nodes == 2 * one.nodes && s.received == 2 * one.received &&
          s.verified == 2 * one.verified && s.missing == 2 * one.missing &&
          s.duplicates == 2 * one.duplicates && s.corrupt == 2 * one.corrupt &&
          s.expected == 2 * one.expected && s.losses.size() == 2 * one.losses.size());
  require(s.series.seconds.size() == one.series.seconds.size());
  for (std::size_t k = 0; k < s.series.seconds.size(); ++k) {
    require(s.series.seconds[k].received == 2 * one.series.seconds[k].received);
    require(s.series.seconds[k].missingSoFar == 2 * one.series.seconds[k].missingSoFar);
  }
  require(s.latency.has_value() == one.latency.has_value());
  if (s.latency) require(s.latency->p99 == one.latency->p99 && s.latency->max == one.latency->max);
  sensornet::check::FleetSummary judged = s;
  const int verdict =
      sensornet::check::judge(judged, sensornet::check::Thresholds{}, false, m->qos);
  require(verdict == 0 || verdict == 1);
  require(sensornet::check::fleetSummaryText(judged, false)
              .starts_with(verdict == 0 ? "ok: " : "failed: "));
  return 0;
}
