// SPDX-License-Identifier: MIT
#include "check/ResultFile.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "check/LatencyHistogram.h"
#include "check/ResultFormat.h"
#include "check/RunSeriesCollector.h"
#include "templates/RecordTemplate.h"

namespace sensornet::check {

namespace {

namespace f = result_format;
using Json = nlohmann::json;

// The most missing seqs a loss names (as the verifier keeps them).
constexpr std::size_t kShownMissing = 5;
// 2^30 bytes, that is 1 GiB, is the largest result readResultFile accepts.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

// A refusal while reading: its text is the reason.
struct Refused {
  // The text returned to the caller of readResultJson.
  std::string why;
};

// Throwing lets any nested reader helper stop the whole read. Only readResultJson catches Refused
// and turns it into the returned text.
[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

// Buckets are flattened into one array of pairs: buckets {(3,10),(7,2)} become [3,10,7,2].
// readSparse reads them back two at a time.
Json sparseJson(const SparseLatency& s) {
  Json buckets = Json::array();
  for (const auto& [index, n] : s.buckets) {
    buckets.push_back(index);
    buckets.push_back(n);
  }
  return Json{{f::kBuckets, std::move(buckets)}, {f::kMaxUs, s.maxUs}};
}

Json differenceJson(const std::optional<FleetSummary::Difference>& d) {
  // A kind with no first message is written as JSON null, which readDifference turns back into
  // nullopt.
  if (!d) return nullptr;
  return Json{{f::kLine, d->origin.line}, {f::kTopic, d->origin.topic}, {f::kText, d->text}};
}

// The object at `key` of `object` with exactly the keys `keys`.
const Json& member(const Json& object, const char* key) {
  // A missing key refuses the read, so every accessor below can assume the value exists.
  const auto at = object.find(key);
  if (at == object.end()) refuse(std::string("no key \"") + key + "\"");
  return *at;
}

// Each required key must be present. A size equal to the key count then leaves no room for another
// key, since the object's keys are distinct. With three keys required, an object of four is
// refused.
void exactKeys(const Json& object, std::span<const char* const> keys, const char* what) {
  if (!object.is_object()) refuse(std::string(what) + " is not an object");
  for (const char* key : keys) member(object, key);
  if (object.size() != keys.size()) refuse(std::string(what) + " has a key it may not have");
}
// This overload lets callers pass a braced list of keys.
void exactKeys(const Json& object, std::initializer_list<const char*> keys, const char* what) {
  exactKeys(object, std::span<const char* const>(keys.begin(), keys.size()), what);
}

std::uint64_t whole(const Json& object, const char* key) {
  const Json& v = member(object, key);
  // A non-negative integer literal parses as unsigned, so 5 passes while -1 and 5.0 are refused.
  if (!v.is_number_unsigned()) refuse(std::string("\"") + key + "\" is not a whole number");
  return v.get<std::uint64_t>();
}

bool flag(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_boolean()) refuse(std::string("\"") + key + "\" is not true or false");
  return v.get<bool>();
}

std::string text(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_string()) refuse(std::string("\"") + key + "\" is not a string");
  return v.get<std::string>();
}

SparseLatency readSparse(const Json& object, const char* what) {
  exactKeys(object, {f::kBuckets, f::kMaxUs}, what);
  const Json& buckets = member(object, f::kBuckets);
  if (!buckets.is_array()) refuse(std::string(what) + " buckets are not an array");
  // An odd length means the last index has no count.
  if (buckets.size() % 2 != 0) refuse(std::string(what) + ": a bucket without its count");
  SparseLatency s;
  s.buckets.reserve(buckets.size() / 2);
  for (std::size_t k = 0; k < buckets.size(); k += 2) {
    if (!buckets[k].is_number_unsigned() || !buckets[k + 1].is_number_unsigned())
      refuse(std::string(what) + ": a bucket is not an index and a count");
    const auto index = buckets[k].get<std::uint64_t>();
    const auto n = buckets[k + 1].get<std::uint64_t>();
    // Indices must be below the histogram's bucket count, strictly increasing and never with a
    // zero count. One histogram therefore has one form, and the per-second sum can later be
    // compared to it with ==.
    if (index >= LatencyHistogram::kBuckets || n == 0 ||
        (!s.buckets.empty() && index <= s.buckets.back().first))
      refuse(std::string(what) + ": bucket " + std::to_string(index) +
             " is beyond the histogram's, empty or out of order");
    s.buckets.emplace_back(static_cast<std::uint32_t>(index), n);
  }
  s.maxUs = whole(object, f::kMaxUs);
  // The largest value lies in the last bucket that holds any; none without buckets.
  if (s.buckets.empty() ? s.maxUs != 0
                        : LatencyHistogram::bucketOf(s.maxUs) != s.buckets.back().first)
    refuse(std::string(what) + ": max_us " + std::to_string(s.maxUs) +
           " is not in its last bucket");
  return s;
}

std::optional<FleetSummary::Difference> readDifference(const Json& first, const char* key) {
  const Json& d = member(first, key);
  // Null is how a kind with no first message was written.
  if (d.is_null()) return std::nullopt;
  exactKeys(d, {f::kLine, f::kTopic, f::kText}, key);
  return FleetSummary::Difference{KeptOrigin{whole(d, f::kLine), text(d, f::kTopic)},
                                  text(d, f::kText)};
}

// The shard of a version 2 result whose own nodes are `own`: K < N, N at most the fleet's
// nodes, and `own` exactly part K of the fleet, so that a merge can trust the set of parts.
fleet::Shard readShard(const Json& object, fleet::NodeRange own) {
  exactKeys(object, {f::kShardIndex, f::kShardCount, f::kFleetFirstNode, f::kFleetLastNode},
            "shard");
  const std::uint64_t index = whole(object, f::kShardIndex);
  const std::uint64_t count = whole(object, f::kShardCount);
  const std::uint64_t first = whole(object, f::kFleetFirstNode);
  const std::uint64_t last = whole(object, f::kFleetLastNode);
  // The whole fleet must be a non-empty range within 1 to kMaxNode.
  if (first < 1 || first > last || last > fleet::kMaxNode)
    refuse("the shard's fleet " + std::to_string(first) + "-" + std::to_string(last) +
           " is not within 1-" + std::to_string(fleet::kMaxNode));
  // The count may be at most the fleet's node count: a fleet of 1-10 allows up to 10 shards, with
  // the index below the count.
  if (count == 0 || index >= count || count > last - first + 1)
    refuse("shard " + std::to_string(index) + " of " + std::to_string(count) +
           " is not one of at most the fleet's " + std::to_string(last - first + 1) + " nodes");
  fleet::Shard shard{static_cast<std::uint32_t>(index),
                     static_cast<std::uint32_t>(count),
                     {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)}};
  const fleet::NodeRange part = fleet::ownRange(shard);
  // Recomputing this shard's nodes from its index and count ties the stored range to the shard. A
  // result whose range was edited or mislabelled is refused.
  if (part != own)
    refuse("shard " + fleet::shardTag(shard) + " of the fleet " + std::to_string(first) + "-" +
           std::to_string(last) + " takes nodes " + std::to_string(part.first) + "-" +
           std::to_string(part.last) + ", not " + std::to_string(own.first) + "-" +
           std::to_string(own.last));
  return shard;
}

// a + b, refused when it overflows.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
  // b > UINT64_MAX - a holds exactly when a + b would wrap, and the subtraction itself never
  // wraps.
  if (b > UINT64_MAX - a) refuse("counts beyond 2^64");
  return a + b;
}

ShardResult read(const Json& j) {
  if (!j.is_object()) refuse("the result is not an object");
  // The format is checked before the version, so a file of another format is named as such.
  if (text(j, f::kFormatKey) != f::kFormat)
    refuse("format " + member(j, f::kFormatKey).dump() + " is not " + std::string(f::kFormat));
  const std::uint64_t version = whole(j, f::kVersionKey);
  // Only versions 1, 2 and 3 are read.
  if (version != f::kVersion && version != f::kVersionOne && version != f::kVersionThree)
    refuse("version " + member(j, f::kVersionKey).dump() + " is not " +
           std::to_string(f::kVersionOne) + ", " + std::to_string(f::kVersion) + " or " +
           std::to_string(f::kVersionThree) + ", the ones this checker reads");
  // Version 2's parts, in version 2 or 3.
  const bool parts = version != f::kVersionOne;
  const bool templated = version == f::kVersionThree;
  // Only versions 2 and 3 may carry the subscriptions part, which holds the counts per address.
  const bool subscriptions = parts && j.is_object() && j.contains(f::kSubscriptions);
  // The two key sets differ only in subscriptions. In version 1, a subscriptions key is therefore
  // an extra key and is refused.
  if (subscriptions) {
    exactKeys(j,
              {f::kFormatKey, f::kVersionKey, f::kFleet, f::kCounts, f::kLosses, f::kFirst,
               f::kLatency, f::kSeconds, f::kSubscriptions},
              "the result");
  } else {
    exactKeys(j,
              {f::kFormatKey, f::kVersionKey, f::kFleet, f::kCounts, f::kLosses, f::kFirst,
               f::kLatency, f::kSeconds},
              "the result");
  }
  const Json& fleetPart = member(j, f::kFleet);
  const bool sharded = parts && fleetPart.is_object() && fleetPart.contains(f::kShard);
  // A version 2 result has what version 1 has not; without it, it is one written otherwise.
  if (version == f::kVersion && !sharded && !subscriptions)
    refuse("version 2 without a shard or counts per address");

  ShardResult r;
  FleetSummary& s = r.summary;
  const Json& fleet = member(j, f::kFleet);
  // Every key of "fleet" but the optional ones, then those of this result.
  {
    // The optional keys are appended only when expected. A version 3 result therefore must carry a
    // template, and a shard key without version 2 or 3 is refused as extra.
    std::vector<const char*> keys = {f::kFirstNode, f::kLastNode,   f::kSeed,
                                     f::kSeedGiven, f::kCount,      f::kClock,
                                     f::kPeriodUs,  f::kLive,       f::kQos,
                                     f::kCriteria,  f::kSubscriber, f::kNotificationsRequired};
    if (sharded) keys.push_back(f::kShard);
    if (templated) keys.push_back(f::kTemplate);
    exactKeys(fleet, keys, "fleet");
  }
  const std::uint64_t first = whole(fleet, f::kFirstNode);
  const std::uint64_t last = whole(fleet, f::kLastNode);
  if (first < 1 || first > last || last > fleet::kMaxNode)
    refuse("node range " + std::to_string(first) + "-" + std::to_string(last) +
           " is not within 1-" + std::to_string(fleet::kMaxNode));
  r.firstNode = static_cast<std::uint32_t>(first);
  r.lastNode = static_cast<std::uint32_t>(last);
  // The shard is read only after the node range has passed its checks, because readShard compares
  // against it.
  if (sharded) r.shard = readShard(member(fleet, f::kShard), {r.firstNode, r.lastNode});
  // A null seed means none was read. A seed above 2^32 - 1 is refused before it is narrowed.
  if (const Json& seed = member(fleet, f::kSeed); !seed.is_null()) {
    const std::uint64_t v = whole(fleet, f::kSeed);
    if (v > UINT32_MAX) refuse("seed " + std::to_string(v) + " is beyond 4294967295");
    s.seed = static_cast<std::uint32_t>(v);
  }
  s.seedGiven = flag(fleet, f::kSeedGiven);
  // A given seed must also have been kept.
  if (s.seedGiven && !s.seed) refuse("a seed given but none kept");
  // A null count means the run had no set end.
  if (!member(fleet, f::kCount).is_null()) r.count = whole(fleet, f::kCount);
  const std::string clock = text(fleet, f::kClock);
  if (clock == f::kClockReal) {
    r.clock = fleet::Clock::kReal;
  } else if (clock == f::kClockVirtual) {
    r.clock = fleet::Clock::kVirtual;
  } else {
    refuse("clock \"" + clock + "\" is neither real nor virtual");
  }
  r.periodUs = whole(fleet, f::kPeriodUs);
  s.live = flag(fleet, f::kLive);
  if (const Json& qos = member(fleet, f::kQos); !qos.is_null()) {
    const std::uint64_t v = whole(fleet, f::kQos);
    if (v > 2) refuse("QoS " + std::to_string(v) + " is not 0, 1 or 2");
    r.qos = static_cast<int>(v);
  }
  // A live result has a QoS and an offline one has none. Either mismatch is refused.
  if (s.live != r.qos.has_value()) refuse("a live result has a QoS, an offline one none");
  const Json& criteria = member(fleet, f::kCriteria);
  // The array must hold exactly as many texts as r.criteria has slots, and each must be a string.
  if (!criteria.is_array() || criteria.size() != r.criteria.size())
    refuse("\"criteria\" is not three texts");
  for (std::size_t k = 0; k < r.criteria.size(); ++k) {
    if (!criteria[k].is_string()) refuse("\"criteria\" is not three texts");
    r.criteria[k] = criteria[k].get<std::string>();
  }
  r.subscriber = text(fleet, f::kSubscriber);
  r.notifications = flag(fleet, f::kNotificationsRequired);
  if (templated) {
    std::string digest = text(fleet, f::kTemplate);
    // The digest must be exactly 64 characters from 0-9a-f, the form sha256Hex writes. Uppercase
    // is refused.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
      refuse("\"template\" is not a SHA-256 in 64 lowercase hexadecimal digits");
    r.templateSha256 = std::move(digest);
  }

  const Json& c = member(j, f::kCounts);
  exactKeys(c,
            {f::kNodes, f::kReceived, f::kVerified, f::kMissing, f::kDuplicates, f::kOutOfOrder,
             f::kCorrupt, f::kNotificationsReceived, f::kNotificationsMissing,
             f::kNotificationsUnexpected, f::kNotificationsCorrupt, f::kRetained, f::kStale,
             f::kMisrouted, f::kNotReplayed, f::kExpected, f::kRunSeconds},
            "counts");
  s.nodes = whole(c, f::kNodes);
  s.received = whole(c, f::kReceived);
  s.verified = whole(c, f::kVerified);
  s.missing = whole(c, f::kMissing);
  s.duplicates = whole(c, f::kDuplicates);
  s.outOfOrder = whole(c, f::kOutOfOrder);
  s.corrupt = whole(c, f::kCorrupt);
  s.notifications.received = whole(c, f::kNotificationsReceived);
  s.notifications.missing = whole(c, f::kNotificationsMissing);
  s.notifications.unexpected = whole(c, f::kNotificationsUnexpected);
  s.notifications.corrupt = whole(c, f::kNotificationsCorrupt);
  s.retained = whole(c, f::kRetained);
  s.stale = whole(c, f::kStale);
  s.misrouted = whole(c, f::kMisrouted);
  s.notReplayed = whole(c, f::kNotReplayed);
  s.expected = whole(c, f::kExpected);
  const Json& seconds = member(c, f::kRunSeconds);
  // A time below 0 or above 1e12 seconds is refused. An integer such as 3 is read as 3.0.
  if (!seconds.is_number() || !(seconds.get<double>() >= 0) || seconds.get<double>() > 1e12)
    refuse("\"seconds\" is not a time from 0");
  s.seconds = seconds.get<double>();
  // The node count must match the range: a range of 1-10 needs 10 nodes.
  if (s.nodes != last - first + 1)
    refuse(std::to_string(s.nodes) + " nodes in the node range " + std::to_string(first) + "-" +
           std::to_string(last));
  // Every record received is verified, corrupt, stale or misrouted, and only one of them.
  if (sum(sum(s.verified, s.corrupt), sum(s.stale, s.misrouted)) != s.received)
    refuse("received records that are neither verified, corrupt, stale nor misrouted");
  // Each part count must fit within the count it is part of. For example, not-replayed records
  // cannot exceed the corrupt records and corrupt notifications together, and missing cannot
  // exceed expected.
  if (s.duplicates > s.received || s.outOfOrder > s.received ||
      s.notReplayed > sum(s.corrupt, s.notifications.corrupt) ||
      sum(s.notifications.unexpected, s.notifications.corrupt) > s.notifications.received ||
      s.missing > s.expected || s.notifications.missing > s.expected)
    refuse("counts that cannot be of one run");
  if (r.count) {
    // Overflow is checked before multiplying. A count of 0 skips the division, and then expected
    // must be 0.
    if (*r.count != 0 && s.nodes > UINT64_MAX / *r.count) refuse("counts beyond 2^64");
    if (s.expected != s.nodes * *r.count)
      refuse("expected " + std::to_string(s.expected) + " is not nodes times the count");
  }

  const Json& losses = member(j, f::kLosses);
  if (!losses.is_array()) refuse("losses are not an array");
  std::uint64_t lost = 0;
  for (const Json& l : losses) {
    exactKeys(l, {f::kNode, f::kMissing, f::kFirstSeqs}, "a loss");
    FleetSummary::NodeLoss loss;
    const std::uint64_t node = whole(l, f::kNode);
    loss.missing = whole(l, f::kMissing);
    // Losses must be strictly increasing by node, lie within the range, be non-zero, and be no
    // more than the count when there is one.
    if (node < first || node > last || loss.missing == 0 ||
        (!s.losses.empty() && node <= s.losses.back().node) || (r.count && loss.missing > *r.count))
      refuse("the loss of node " + std::to_string(node) +
             " is outside the range, empty or out of order");
    loss.node = static_cast<std::uint32_t>(node);
    const Json& seqs = member(l, f::kFirstSeqs);
    // The list holds min(5, missing) seqs: a loss of 3 names 3, and a loss of 12 names 5.
    if (!seqs.is_array() || seqs.size() != std::min<std::uint64_t>(kShownMissing, loss.missing))
      refuse("the loss of node " + std::to_string(node) + " does not name its first seqs");
    for (const Json& seq : seqs) {
      if (!seq.is_number_unsigned()) refuse("a missing seq is not a whole number");
      const auto v = seq.get<std::uint64_t>();
      // The seqs must be strictly increasing and below the count when there is one.
      if ((!loss.firstSeqs.empty() && v <= loss.firstSeqs.back()) || (r.count && v >= *r.count))
        refuse("the missing seqs of node " + std::to_string(node) + " are out of order");
      loss.firstSeqs.push_back(v);
    }
    lost = sum(lost, loss.missing);
    s.losses.push_back(std::move(loss));
  }
  // The per-node losses, summed with an overflow check, must equal the run's missing count.
  if (lost != s.missing) refuse("the losses do not sum to the missing");

  const Json& firsts = member(j, f::kFirst);
  exactKeys(firsts,
            {f::kFirstCorrupt, f::kFirstCorruptNotification, f::kFirstRetained, f::kFirstStale,
             f::kFirstMisrouted},
            "first");
  s.firstCorrupt = readDifference(firsts, f::kFirstCorrupt);
  s.firstCorruptNotification = readDifference(firsts, f::kFirstCorruptNotification);
  s.firstRetained = readDifference(firsts, f::kFirstRetained);
  s.firstStale = readDifference(firsts, f::kFirstStale);
  s.firstMisrouted = readDifference(firsts, f::kFirstMisrouted);
  // One is named exactly when there is one of its kind.
  if (s.firstCorrupt.has_value() != (s.corrupt > 0) ||
      s.firstCorruptNotification.has_value() != (s.notifications.corrupt > 0) ||
      s.firstRetained.has_value() != (s.retained > 0) ||
      s.firstStale.has_value() != (s.stale > 0) ||
      s.firstMisrouted.has_value() != (s.misrouted > 0))
    refuse("a first message named without its kind counted, or one missing");

  s.series.latency = readSparse(member(j, f::kLatency), "latency");
  std::uint64_t latencies = 0;
  // The latencies are summed with an overflow check, so a huge count cannot wrap into a match.
  for (const auto& b : s.series.latency.buckets) latencies = sum(latencies, b.second);
  // Every verified record has its latency when latency is measured; none has offline.
  if (latencies != 0 && (latencies != s.verified || !s.live))
    refuse("a latency histogram of " + std::to_string(latencies) + " records for " +
           std::to_string(s.verified) + " verified");

  const Json& series = member(j, f::kSeconds);
  if (!series.is_array()) refuse("seconds are not an array");
  RunSecond total;
  SparseLatency perSecond;
  s.series.seconds.reserve(series.size());
  for (const Json& second : series) {
    exactKeys(second,
              {f::kUnix, f::kReceived, f::kDuplicates, f::kOutOfOrder, f::kCorrupt,
               f::kMissingSoFar, f::kLatency},
              "a second");
    RunSecond r2;
    const Json& unix = member(second, f::kUnix);
    // is_number_integer accepts signed and unsigned values, so seconds before 1970 can be read.
    if (!unix.is_number_integer()) refuse("\"unix\" is not a whole number");
    r2.unixSecond = unix.get<std::int64_t>();
    // Seconds must be strictly increasing: a repeat or a step back is refused.
    if (!s.series.seconds.empty() && r2.unixSecond <= s.series.seconds.back().unixSecond)
      refuse("second " + std::to_string(r2.unixSecond) + " out of order or repeated");
    r2.received = whole(second, f::kReceived);
    r2.duplicates = whole(second, f::kDuplicates);
    r2.outOfOrder = whole(second, f::kOutOfOrder);
    r2.corrupt = whole(second, f::kCorrupt);
    r2.missingSoFar = whole(second, f::kMissingSoFar);
    r2.latency = readSparse(member(second, f::kLatency), "a second's latency");
    total.received = sum(total.received, r2.received);
    total.duplicates = sum(total.duplicates, r2.duplicates);
    total.outOfOrder = sum(total.outOfOrder, r2.outOfOrder);
    total.corrupt = sum(total.corrupt, r2.corrupt);
    internal::addSparse(perSecond, r2.latency);
    s.series.seconds.push_back(std::move(r2));
  }
  // A second's corrupt count includes corrupt notifications, so it is compared with the sum of the
  // two run counts.
  if (total.received != s.received || total.duplicates != s.duplicates ||
      total.outOfOrder != s.outOfOrder || total.corrupt != s.corrupt + s.notifications.corrupt)
    refuse("the seconds do not sum to the counts");
  // The gaps open at the end are a part of the missing.
  if (!s.series.seconds.empty() && s.series.seconds.back().missingSoFar > s.missing)
    refuse("the last second's missing so far is beyond the missing");
  // The per-second histograms, summed with addSparse, must equal the run's histogram bucket for
  // bucket and in max_us.
  if (perSecond.buckets != s.series.latency.buckets || perSecond.maxUs != s.series.latency.maxUs)
    refuse("the seconds' latency does not sum to the run's");
  // The figures are derived from the histogram here rather than read from the file.
  s.latency = latencyFigures(s.series.latency);

  // Without the subscriptions part the result is complete at this point.
  if (!subscriptions) return r;
  const Json& perAddress = member(j, f::kSubscriptions);
  exactKeys(perAddress, {f::kCopies, f::kAddresses}, "subscriptions");
  s.copies = whole(perAddress, f::kCopies);
  const Json& addresses = member(perAddress, f::kAddresses);
  // Counts per address need at least two addresses.
  if (!addresses.is_array() || addresses.size() < 2)
    refuse("the subscriptions' addresses are not an array of two or more");
  std::uint64_t through = 0;
  for (const Json& a : addresses) {
    exactKeys(a, {f::kAddress, f::kReceived, f::kLost}, "an address");
    FleetSummary::Address address{text(a, f::kAddress), whole(a, f::kReceived), whole(a, f::kLost)};
    // What one address lost another delivered: at most the data sets, and a record of them.
    if (address.lost > s.expected || (address.lost > 0 && s.received == 0))
      refuse("the address " + address.name + " lost more than the run expected or received");
    through = sum(through, address.received);
    s.addresses.push_back(std::move(address));
  }
  // This is checked after the loop, so an address error found first is the one reported.
  if (!s.live) refuse("counts per address of a check that was not live");
  if (through != s.received) refuse("the addresses' records do not sum to the received");
  // Copies and duplicates together cannot exceed the records received.
  if (sum(s.copies, s.duplicates) > s.received)
    refuse("more copies and duplicates than records received");
  return r;
}

}  // namespace

std::optional<LatencyFigures> latencyFigures(const SparseLatency& latency) {
  // An empty histogram has no figures, which is the case for an offline run.
  if (latency.buckets.empty()) return std::nullopt;
  LatencyHistogram h;
  // The largest value lies in the last bucket; the others' largest is below it.
  for (const auto& [index, n] : latency.buckets)
    h.addBucket(
        index, n,
        index == latency.buckets.back().first ? latency.maxUs : LatencyHistogram::bucketLow(index));
  // Microseconds become fractional milliseconds: 2500 becomes 2.5.
  const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000; };
  return LatencyFigures{ms(h.quantile(0.5)), ms(h.quantile(0.9)), ms(h.quantile(0.99)),
                        ms(h.quantile(0.999)), ms(h.max())};
}

namespace {

// The SHA-256 of `bytes` in 64 lowercase hexadecimal digits, as sha256sum prints it.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // OpenSSL's one-shot SHA256 writes a 32-byte digest.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (const unsigned char b : digest) {
    // The high nibble comes first, so byte 0xa3 becomes "a3".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

ShardResult shardResult(const FleetCheckSettings& settings, const FleetSummary& summary,
                        std::optional<int> qos) {
  ShardResult r;
  r.firstNode = settings.firstNode;
  r.lastNode = settings.lastNode;
  r.shard = settings.shard;
  r.count = settings.count;
  r.clock = settings.clock;
  r.periodUs = settings.periodUs;
  r.qos = qos;
  r.criteria = settings.criteria;
  r.subscriber = settings.subscriber;
  r.notifications = settings.notifications;
  // The digest is taken over the template's document, and its presence makes resultJson write
  // version 3.
  if (settings.recordTemplate) r.templateSha256 = sha256Hex(settings.recordTemplate->document());
  r.summary = summary;
  return r;
}

std::string resultJson(const ShardResult& r) {
  const FleetSummary& s = r.summary;
  Json losses = Json::array();
  for (const FleetSummary::NodeLoss& l : s.losses)
    losses.push_back({{f::kNode, l.node}, {f::kMissing, l.missing}, {f::kFirstSeqs, l.firstSeqs}});
  Json seconds = Json::array();
  for (const RunSecond& second : s.series.seconds)
    seconds.push_back({{f::kUnix, second.unixSecond},
                       {f::kReceived, second.received},
                       {f::kDuplicates, second.duplicates},
                       {f::kOutOfOrder, second.outOfOrder},
                       {f::kCorrupt, second.corrupt},
                       {f::kMissingSoFar, second.missingSoFar},
                       {f::kLatency, sparseJson(second.latency)}});
  Json j = {{f::kFormatKey, f::kFormat},
            {f::kVersionKey, r.templateSha256                  ? f::kVersionThree
                             : r.shard || !s.addresses.empty() ? f::kVersion
                                                               : f::kVersionOne},
            {f::kFleet,
             {{f::kFirstNode, r.firstNode},
              {f::kLastNode, r.lastNode},
              {f::kSeed, s.seed ? Json(*s.seed) : Json(nullptr)},
              {f::kSeedGiven, s.seedGiven},
              {f::kCount, r.count ? Json(*r.count) : Json(nullptr)},
              {f::kClock, r.clock == fleet::Clock::kReal ? f::kClockReal : f::kClockVirtual},
              {f::kPeriodUs, r.periodUs},
              {f::kLive, s.live},
              {f::kQos, r.qos ? Json(static_cast<std::uint64_t>(*r.qos)) : Json(nullptr)},
              {f::kCriteria, r.criteria},
              {f::kSubscriber, r.subscriber},
              {f::kNotificationsRequired, r.notifications}}},
            {f::kCounts,
             {{f::kNodes, s.nodes},
              {f::kReceived, s.received},
              {f::kVerified, s.verified},
              {f::kMissing, s.missing},
              {f::kDuplicates, s.duplicates},
              {f::kOutOfOrder, s.outOfOrder},
              {f::kCorrupt, s.corrupt},
              {f::kNotificationsReceived, s.notifications.received},
              {f::kNotificationsMissing, s.notifications.missing},
              {f::kNotificationsUnexpected, s.notifications.unexpected},
              {f::kNotificationsCorrupt, s.notifications.corrupt},
              {f::kRetained, s.retained},
              {f::kStale, s.stale},
              {f::kMisrouted, s.misrouted},
              {f::kNotReplayed, s.notReplayed},
              {f::kExpected, s.expected},
              {f::kRunSeconds, s.seconds}}},
            {f::kLosses, std::move(losses)},
            {f::kFirst,
             {{f::kFirstCorrupt, differenceJson(s.firstCorrupt)},
              {f::kFirstCorruptNotification, differenceJson(s.firstCorruptNotification)},
              {f::kFirstRetained, differenceJson(s.firstRetained)},
              {f::kFirstStale, differenceJson(s.firstStale)},
              {f::kFirstMisrouted, differenceJson(s.firstMisrouted)}}},
            {f::kLatency, sparseJson(s.series.latency)},
            {f::kSeconds, std::move(seconds)}};
  // The template, shard and subscriptions are added only when present, matching the keys that read
  // expects for each version.
  if (r.templateSha256) j[f::kFleet][f::kTemplate] = *r.templateSha256;
  if (r.shard)
    j[f::kFleet][f::kShard] = {{f::kShardIndex, r.shard->index},
                               {f::kShardCount, r.shard->count},
                               {f::kFleetFirstNode, r.shard->fleet.first},
                               {f::kFleetLastNode, r.shard->fleet.last}};
  if (!s.addresses.empty()) {
    Json addresses = Json::array();
    for (const FleetSummary::Address& a : s.addresses)
      addresses.push_back({{f::kAddress, a.name}, {f::kReceived, a.received}, {f::kLost, a.lost}});
    j[f::kSubscriptions] = {{f::kCopies, s.copies}, {f::kAddresses, std::move(addresses)}};
  }
  // A text that is not UTF-8 (a damaged record shown) is written with U+FFFD in its place.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::variant<ShardResult, std::string> readResultJson(std::string_view bytes) {
  try {
    // nlohmann's parse throws on malformed input. read throws Refused on well-formed input that
    // breaks a rule.
    const Json j = Json::parse(bytes.begin(), bytes.end());
    return read(j);
  } catch (const Refused& r) {
    return r.why;
  } catch (const Json::exception& e) {
    return std::string("not a result's JSON (") + e.what() + ")";
  } catch (const std::exception& e) {
    return std::string("not readable (") + e.what() + ")";
  }
}

std::optional<std::string> writeResultFile(const std::string& path, const ShardResult& result) {
  // The trailing newline is added to the file only.
  const std::string bytes = resultJson(result) + "\n";
  // The temporary file sits next to path, named after this process, so the rename stays in one
  // directory.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // errno is saved before unlink can change it, so the message reports the failure that happened.
  const auto failed = [&](const char* what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return "writing " + path + ": " + what + std::strerror(error);
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "writing " + path + ": " + std::strerror(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried. A zero-byte write is treated as a failure so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return failed("");
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before rename, so the new name never points at data that is not yet on disk.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return failed("");
  }
  if (::close(fd) != 0) return failed("");
  // The rename replaces path in one step, and on failure the temporary file is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("");
  return std::nullopt;
}

std::variant<ShardResult, std::string> readResultFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried. Any other error closes the file and reports it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return path + ": " + std::strerror(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each 64 KiB chunk, so a file of exactly 1 GiB is accepted and a
    // longer one stops at the chunk that crosses the limit.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return path + ": longer than any result (1 GiB)";
    }
  }
  ::close(fd);
  auto result = readResultJson(bytes);
  // A parse or rule failure is prefixed with the path. A parsed result is returned as it is.
  if (auto* why = std::get_if<std::string>(&result)) return path + ": " + *why;
  return result;
}

}  // namespace sensornet::check
