// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CHECKREPORT_H_
#define SENSORNET_CHECK_CHECKREPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check/FleetVerifier.h"
#include "check/RunSeries.h"

namespace sensornet::check {

// What a report shows of the run beyond its counts: the verdict's rule and the settings as the
// command line gave them, e.g. {"--nodes", "1-1000"}, {"input", "capture.jsonl"}, in order.
struct CheckReportSettings {
  bool strict = false;  // --strict: the verdict counts duplicates and reordering too
  std::vector<std::pair<std::string, std::string>> settings;
};

// The check's report as one self-contained HTML document (report::HtmlDocument): the verdict at
// the top, in the words of fleetSummaryText (its first line, "ok: ..." or "failed: ...", then
// its lines of what failed: lost nodes, the first corrupt record, ...); every figure of
// fleetSummaryJson under its JSON key (data-figure="received", "notifications.missing",
// "latency_ms.p99", ...); the settings; then charts over the run's seconds (received per
// second; missing so far; duplicates, out of order and corrupt per second; latency p50, p99 and
// max per second, each second's quantiles by LatencyHistogram's rules over its sparse buckets),
// the whole run's latency by octave of microseconds, and the nodes that lost most: the first
// kReportedLosses by records lost (a table) and how many nodes lost 0, 1, 2-3, 4-7, ... records
// (bars: as readable at a million nodes as at ten).
std::string checkReportHtml(const FleetSummary& summary, const RunSeries& series,
                            const CheckReportSettings& settings);
inline constexpr std::size_t kReportedLosses = 20;

// The value LatencyHistogram::quantile gives at `q` for a histogram of exactly these buckets and
// this largest value. REQUIRES: some bucket, 0 < q <= 1.
std::uint64_t sparseQuantile(const SparseLatency& latency, double q);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CHECKREPORT_H_
