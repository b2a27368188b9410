// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_RESULTFORMAT_H_
#define SENSORNET_CHECK_RESULTFORMAT_H_

#include <cstdint>
#include <string_view>

// The result file of `sensornet-check --result` and `--merge`: one JSON object, written by
// ResultFile's writer and read by its reader from these names only. A new key or a change of
// meaning is a new kVersion; a reader refuses every version but its own and those before it that
// it names (kVersionOne).
//
// Version 1 is the result of a check of one subscription and no shard, and is still written for
// one. Version 2 adds two parts, each there only when its run had it, at least one of them:
// with --shard K/N, "fleet" also holds "shard": {"index" (K), "count" (N), "fleet_first_node",
// "fleet_last_node" (the whole fleet that --nodes gave)}, first_node-last_node being part K of it
// (fleet::shardRange); with --subscribe-all, "subscriptions" holds the copies and the counts of
// each address.
//
// {"format": kFormat, "version": kVersion,
//  "fleet": {"first_node", "last_node", "seed" (or null), "seed_given", "count" (or null),
//            "clock" ("real" | "virtual"), "period_us", "live", "qos" (live: 0-2; else null),
//            "criteria" ([three texts]), "subscriber", "notifications" (each must come)},
//  "counts": {"nodes", "received", "verified", "missing", "duplicates", "out_of_order",
//             "corrupt", "notifications_received", "notifications_missing",
//             "notifications_unexpected", "notifications_corrupt", "retained", "stale",
//             "misrouted", "not_replayed", "expected", "seconds" (of the run)},
//  "losses": [{"node", "missing", "first_seqs": [seq...]}...],
//  "first": {"corrupt", "corrupt_notification", "retained", "stale", "misrouted": each null or
//            {"line", "topic", "text"}},
//  "latency": {"buckets": [LatencyHistogram bucket index, its count, ...], "max_us"} (the pairs
//             flat: a merge of many shards reads millions of them),
//  "seconds": [{"unix", "received", "duplicates", "out_of_order", "corrupt", "missing_so_far",
//               "latency": {"buckets", "max_us"}}...],
//  and, in version 2 and 3 only (a run of --subscribe-all; any other is written as version 1):
//  "subscriptions": {"copies", "addresses": [{"address", "received", "lost"}...] (two or more)}}
//
// Version 3 is a check of templated records (--template FILE), and only such a check writes it:
// "fleet" also holds "template", the SHA-256 of the file's bytes as 64 lowercase hexadecimal
// digits (what `sha256sum FILE` prints), so that a merge refuses results checked against
// different templates, or some against a template and some against the built-in records. It
// may hold version 2's parts besides.
namespace sensornet::check::result_format {

inline constexpr std::string_view kFormat = "sensornet-check-result";
inline constexpr std::uint64_t kVersion = 2;
// The version without "shard" and "subscriptions": what every run of one subscription and no
// shard still writes.
inline constexpr std::uint64_t kVersionOne = 1;
// The version with "template": what every run of --template writes.
inline constexpr std::uint64_t kVersionThree = 3;

inline constexpr const char* kFormatKey = "format";
inline constexpr const char* kVersionKey = "version";

inline constexpr const char* kFleet = "fleet";
inline constexpr const char* kFirstNode = "first_node";
inline constexpr const char* kLastNode = "last_node";
inline constexpr const char* kSeed = "seed";
inline constexpr const char* kSeedGiven = "seed_given";
inline constexpr const char* kCount = "count";
inline constexpr const char* kClock = "clock";
inline constexpr const char* kPeriodUs = "period_us";
inline constexpr const char* kLive = "live";
inline constexpr const char* kQos = "qos";
inline constexpr const char* kCriteria = "criteria";
inline constexpr const char* kSubscriber = "subscriber";
inline constexpr const char* kNotificationsRequired = "notifications";
inline constexpr const char* kTemplate = "template";
inline constexpr const char* kShard = "shard";
inline constexpr const char* kShardIndex = "index";
inline constexpr const char* kShardCount = "count";
inline constexpr const char* kFleetFirstNode = "fleet_first_node";
inline constexpr const char* kFleetLastNode = "fleet_last_node";
inline constexpr std::string_view kClockReal = "real";
inline constexpr std::string_view kClockVirtual = "virtual";

inline constexpr const char* kCounts = "counts";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kReceived = "received";
inline constexpr const char* kVerified = "verified";
inline constexpr const char* kMissing = "missing";
inline constexpr const char* kDuplicates = "duplicates";
inline constexpr const char* kOutOfOrder = "out_of_order";
inline constexpr const char* kCorrupt = "corrupt";
inline constexpr const char* kNotificationsReceived = "notifications_received";
inline constexpr const char* kNotificationsMissing = "notifications_missing";
inline constexpr const char* kNotificationsUnexpected = "notifications_unexpected";
inline constexpr const char* kNotificationsCorrupt = "notifications_corrupt";
inline constexpr const char* kRetained = "retained";
inline constexpr const char* kStale = "stale";
inline constexpr const char* kMisrouted = "misrouted";
inline constexpr const char* kNotReplayed = "not_replayed";
inline constexpr const char* kExpected = "expected";
inline constexpr const char* kRunSeconds = "seconds";

inline constexpr const char* kLosses = "losses";
inline constexpr const char* kNode = "node";
inline constexpr const char* kFirstSeqs = "first_seqs";

inline constexpr const char* kFirst = "first";
inline constexpr const char* kFirstCorrupt = "corrupt";
inline constexpr const char* kFirstCorruptNotification = "corrupt_notification";
inline constexpr const char* kFirstRetained = "retained";
inline constexpr const char* kFirstStale = "stale";
inline constexpr const char* kFirstMisrouted = "misrouted";
inline constexpr const char* kLine = "line";
inline constexpr const char* kTopic = "topic";
inline constexpr const char* kText = "text";

inline constexpr const char* kLatency = "latency";
inline constexpr const char* kBuckets = "buckets";
inline constexpr const char* kMaxUs = "max_us";

inline constexpr const char* kSeconds = "seconds";
inline constexpr const char* kUnix = "unix";
inline constexpr const char* kMissingSoFar = "missing_so_far";

inline constexpr const char* kSubscriptions = "subscriptions";
inline constexpr const char* kCopies = "copies";
inline constexpr const char* kAddresses = "addresses";
inline constexpr const char* kAddress = "address";
inline constexpr const char* kLost = "lost";

}  // namespace sensornet::check::result_format

#endif  // SENSORNET_CHECK_RESULTFORMAT_H_
