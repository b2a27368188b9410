// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_FLEETREPORT_H_
#define SENSORNET_CHECK_FLEETREPORT_H_

#include <cstdint>
#include <string>

#include "check/FleetVerifier.h"

namespace sensornet::check {

// The summary of a fleet check as one JSON object (no newline), keys in this order: nodes,
// received, verified, missing, duplicates, out_of_order, corrupt, notifications {received,
// missing, unexpected, corrupt}, latency_ms {p50, p90, p99, p999, max} or null, seconds (to the
// millisecond), rate (records received per second, to a tenth; 0 without time), retained, stale,
// misrouted, not_replayed, seed (the fleet seed verified, or null when no record gave it); with
// --subscribe-all copies and addresses [{address, received, lost}...]; then, once judge() set them,
// qos and rule (a live run's QoS contract) and breached (the thresholds breached, an array of
// texts, when any threshold was given).
std::string fleetSummaryJson(const FleetSummary& s);

// The same as lines of text, each ending in a newline: "ok: ..." or "failed: ..." first, then
// every count, the first kShownLosses nodes that lost records with their first missing seqs, and
// the first corrupt record and notification with where they came from and what differs. A live
// check (or any with one of them) adds "not of this run: R retained, S stale, M misrouted" after
// the time, and the first message of each of those kinds at the end; with --subscribe-all "copies
// through another address: C" and a line "address A: R records received, L lost (...)" for each;
// "not replayed: N ..." when
// some were; "seed: S (from the first record)" when --seed was not given; "rule: ..." (the QoS
// contract the verdict followed) and "threshold breached: ..." for each (or "thresholds: all
// kept") once judge() set them. The first line follows the verdict judge() gave, when it did.
std::string fleetSummaryText(const FleetSummary& s, bool strict);
inline constexpr std::size_t kShownLosses = 20;

// One progress line without its newline:
// "sensornet-check: progress: 1000.0/s, 5000 received, 0 missing so far, 0 duplicates,
// 0 out of order, 0 corrupt messages, last second p50 1.2 ms p99 3.4 ms" (the latency part only
// with latency; "p50 - p99 -" for a second without records); a live check adds ", R retained, S
// stale, M misrouted" before the latency. `perSecond` is the records received since the previous
// line per second. Every number counts records but "corrupt messages" (records and notifications)
// and "retained" (messages).
std::string fleetProgressLine(const ProgressCounts& p, double perSecond, bool latency);

// The same as one JSON object (--progress-format jsonl), keys always in this order: rate,
// received, missing_so_far, duplicates, out_of_order, corrupt_messages, retained, stale,
// misrouted (0 reading a file), p50_ms and p99_ms of the last second (null without latency or
// without a record in it).
std::string fleetProgressJson(const ProgressCounts& p, double perSecond, bool latency);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_FLEETREPORT_H_
