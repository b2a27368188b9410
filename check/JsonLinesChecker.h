// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_JSONLINESCHECKER_H_
#define SENSORNET_CHECK_JSONLINESCHECKER_H_

#include "check/CheckResult.h"
#include "check/CheckSettings.h"
#include "check/InputReader.h"
#include "cli/CommandLine.h"

namespace sensornet::check {

// The most generations replayed to reach the first record of a capture: a capture cut at its
// start may begin at any seq, and a generation costs about 15 us, so this is about a second.
inline constexpr std::uint64_t kMaxFirstSeq = 65536;
// The longest leading line: the rest of one record. A record's 1212 numbers take under 32 KiB;
// its subscriber and criteria, every byte escaped as \u00XX, at most 6 * 4 * kMaxSubscriptionText.
inline constexpr std::size_t kMaxLeadingRecordBytes = 65536 + 6 * 4 * cli::kMaxSubscriptionText;

// Checks a capture of `sensornet-feed --format jsonl`: one record per line, each exactly the
// record the core's JSON writer gives for generation `seq` of the seed, stamped with the
// record's own time, with the match the matching gives for it under `settings`' subscription.
// Only seq, seed and time are read from a record's fixed start (no general JSON parser); the rest
// is compared byte for byte with the rendering. seq goes up by one from record to record, the
// first at most kMaxFirstSeq; the seed is settings.seed or, without it, the first record's; times
// are well formed, never go backwards and agree with their seq under settings.clock and
// settings.periodMs (see StampRule).
//
// The first line may be leading bytes (the rest of a record the capture came in after) unless it
// starts with { and is not one of a record's inner objects ({"time":" or {"subscriber":); any
// later line must be a record; a leading line longer than kMaxLeadingRecordBytes is a difference.
// A last line without its newline that is a prefix of the next record (its seq, its seed, a time
// that can still become the one it must have, the rest as rendered) is the incomplete tail. A line
// longer than InputReader::kMaxLine is a difference at once. The first difference is reported at
// its line, both texts shown from shortly before the first differing byte.
CheckResult checkJsonLines(InputReader& in, const CheckSettings& settings);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_JSONLINESCHECKER_H_
