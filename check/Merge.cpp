// SPDX-License-Identifier: MIT
#include "check/Merge.h"

#include <algorithm>
#include <utility>

#include "check/Diagnostic.h"
#include "check/FleetReport.h"
#include "check/ReportOption.h"
#include "check/RunSeriesCollector.h"
#include "check/Thresholds.h"
#include "src/ShownText.h"

namespace sensornet::check {

namespace {

// The node range as "first-last", for example "1-100".
std::string range(const ShardResult& r) {
  return std::to_string(r.firstNode) + "-" + std::to_string(r.lastNode);
}

template <typename T>
std::string shown(const std::optional<T>& v) {
  // An absent count is shown as "none", so "none" against "500" reads as a disagreement.
  return v ? std::to_string(*v) : std::string("none");
}

// "'a', 'b', ''": the three criteria texts as the errors show outside input.
std::string criteriaShown(const Criteria& criteria) {
  std::string out;
  for (const std::string& c : criteria) {
    if (!out.empty()) out += ", ";
    out += shownValue(c);
  }
  return out;
}

// Results are visited in firstNode order, so each "first" example comes from the lowest-numbered
// shard that has one.
void takeFirst(std::optional<FleetSummary::Difference>& into,
               const std::optional<FleetSummary::Difference>& from) {
  if (!into && from) into = from;
}

std::string fleetShown(const fleet::NodeRange& r) {
  return std::to_string(r.first) + "-" + std::to_string(r.last);
}

// Why `results` cannot be a whole fleet by their shards, or none. Unsharded results (written
// before --shard, or by --nodes alone) say nothing of the fleet and are taken as before; sharded
// ones must be every part of one split of one fleet exactly once, since the counts of a part
// hold nothing of the nodes of a part that is not there.
std::optional<std::string> refuseShards(const std::vector<NamedResult>& results) {
  // The first pass finds the first sharded and the first unsharded result. A mix of the two is
  // refused. When none is sharded, every result is accepted as it is.
  const NamedResult* sharded = nullptr;
  const NamedResult* unsharded = nullptr;
  for (const NamedResult& n : results) {
    // A reference to whichever pointer matches this result's kind, so one line fills either slot.
    const NamedResult*& kind = n.result.shard ? sharded : unsharded;
    if (kind == nullptr) kind = &n;
  }
  if (sharded == nullptr) return std::nullopt;
  const fleet::Shard& head = *sharded->result.shard;
  if (unsharded != nullptr)
    return sharded->name + " is shard " + fleet::shardTag(head) + " and " + unsharded->name +
           " of no shard: a merge takes the shards of one split, or results without shards";
  std::vector<const NamedResult*> byIndex(head.count, nullptr);
  // Every result is sharded here, because an unsharded one already returned above. Each result is
  // compared with the first sharded one, and its slot in byIndex catches two results claiming the
  // same index.
  for (const NamedResult& n : results) {
    const fleet::Shard& shard = *n.result.shard;
    if (shard.fleet != head.fleet)
      return n.name + " and " + sharded->name +
             " are shards of different fleets: " + fleetShown(shard.fleet) + " and " +
             fleetShown(head.fleet);
    if (shard.count != head.count)
      return n.name + " and " + sharded->name +
             " are shards of different splits: " + fleet::shardTag(shard) + " and " +
             fleet::shardTag(head);
    const NamedResult*& at = byIndex[shard.index];
    if (at != nullptr)
      return at->name + " and " + n.name + " are both shard " + fleet::shardTag(shard) +
             " of the fleet " + fleetShown(shard.fleet);
    at = &n;
  }
  // At most ten named: a split may have a million parts.
  constexpr std::size_t kShown = 10;
  std::string missing;
  std::size_t lacking = 0;
  // Gaps are listed in index order, and only the first ten are named. With 13 gaps, ten tags are
  // shown followed by " and 3 more".
  for (std::uint32_t k = 0; k < head.count; ++k) {
    if (byIndex[k] != nullptr) continue;
    if (++lacking > kShown) continue;
    if (!missing.empty()) missing += ", ";
    missing += fleet::shardTag(fleet::Shard{k, head.count, head.fleet});
  }
  if (lacking == 0) return std::nullopt;
  if (lacking > kShown) missing += " and " + std::to_string(lacking - kShown) + " more";
  return "the shards of the fleet " + fleetShown(head.fleet) + " lack " + std::to_string(lacking) +
         " of " + std::to_string(head.count) + ": " + missing +
         "; a merge of part of a fleet would say nothing of the rest";
}

}  // namespace

// After the shard check, results are stable-sorted by firstNode, and each one must match the first
// (`head`) on every setting. Only then are the counts summed into one FleetSummary.
std::variant<Merged, std::string> mergeResults(std::vector<NamedResult> results) {
  if (auto why = refuseShards(results)) return *why;
  std::stable_sort(results.begin(), results.end(), [](const NamedResult& a, const NamedResult& b) {
    return a.result.firstNode < b.result.firstNode;
  });
  const NamedResult& head = results.front();
  std::optional<std::uint32_t> seed;
  const NamedResult* seedFrom = nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const NamedResult& n = results[i];
    const ShardResult& r = n.result;
    // Here `a` is head's value and `b` is n's. The message names n first and shows b first, so
    // each value appears in the same order as its name.
    const auto disagree = [&](const char* what, const std::string& a, const std::string& b) {
      std::string why = n.name;
      why += " and " + head.name + " disagree on the " + what + ": ";
      why += b;
      why += " and ";
      why += a;
      return why;
    };
    // Because the list is sorted, comparing neighbours is enough to find any overlap. Ranges 1-100
    // and 100-200 overlap because 100 <= 100.
    if (i > 0 && r.firstNode <= results[i - 1].result.lastNode)
      return results[i - 1].name + " and " + n.name + ": node ranges " +
             range(results[i - 1].result) + " and " + range(r) + " overlap";
    if (r.count != head.result.count)
      return disagree("count", shown(head.result.count), shown(r.count));
    if (r.clock != head.result.clock)
      return disagree("clock", head.result.clock == fleet::Clock::kReal ? "real" : "virtual",
                      r.clock == fleet::Clock::kReal ? "real" : "virtual");
    if (r.periodUs != head.result.periodUs)
      return disagree("period (us)", std::to_string(head.result.periodUs),
                      std::to_string(r.periodUs));
    if (r.criteria != head.result.criteria)
      return disagree("criteria", criteriaShown(head.result.criteria), criteriaShown(r.criteria));
    if (r.subscriber != head.result.subscriber)
      return disagree("subscriber", shownValue(head.result.subscriber), shownValue(r.subscriber));
    if (r.notifications != head.result.notifications)
      return disagree("notifications rule",
                      head.result.notifications ? "every one must come" : "counted as they come",
                      r.notifications ? "every one must come" : "counted as they come");
    // Records checked against different templates (or the built-in records) are no one fleet's.
    const auto recordsShown = [](const ShardResult& x) {
      return x.templateSha256 ? "--template of SHA-256 " + *x.templateSha256
                              : std::string("the built-in records");
    };
    if (r.templateSha256 != head.result.templateSha256)
      return disagree("records checked", recordsShown(head.result), recordsShown(r));
    if (r.summary.live != head.result.summary.live)
      return disagree("kind of check", head.result.summary.live ? "live" : "offline",
                      r.summary.live ? "live" : "offline");
    // Each address's counts are summed over the shards: only those of one list add up.
    const auto names = [](const ShardResult& x) {
      std::string list;
      for (const FleetSummary::Address& a : x.summary.addresses)
        list += (list.empty() ? "" : ", ") + a.name;
      return list.empty() ? std::string("one subscription") : "--subscribe-all " + list;
    };
    // The lists must match in order, not only as sets, because the addresses' counts are summed by
    // position below.
    if (names(r) != names(head.result))
      return disagree("addresses subscribed through", names(head.result), names(r));
    // A result without a seed is passed over. Every result that has one must agree with the first
    // result that gave it.
    if (r.summary.seed) {
      if (seed && *seed != *r.summary.seed)
        return n.name + " and " + seedFrom->name +
               " disagree on the seed: " + std::to_string(*r.summary.seed) + " and " +
               std::to_string(*seed);
      seed = r.summary.seed;
      if (seedFrom == nullptr) seedFrom = &n;
    }
  }

  Merged m;
  FleetSummary& s = m.summary;
  s.seed = seed;
  // seedGiven starts true and is ANDed over every result, then cleared when no result gave a seed.
  s.seedGiven = true;
  s.live = head.result.summary.live;
  s.addresses = head.result.summary.addresses;
  // head's address list is copied for its names, and its counts are zeroed so that head is not
  // counted twice.
  for (FleetSummary::Address& a : s.addresses) a.received = a.lost = 0;
  std::vector<std::int64_t> seconds;
  for (const NamedResult& n : results) {
    const FleetSummary& r = n.result.summary;
    s.nodes += r.nodes;
    s.received += r.received;
    s.verified += r.verified;
    s.missing += r.missing;
    s.duplicates += r.duplicates;
    s.outOfOrder += r.outOfOrder;
    s.corrupt += r.corrupt;
    s.notifications.received += r.notifications.received;
    s.notifications.missing += r.notifications.missing;
    s.notifications.unexpected += r.notifications.unexpected;
    s.notifications.corrupt += r.notifications.corrupt;
    s.retained += r.retained;
    s.stale += r.stale;
    s.misrouted += r.misrouted;
    s.notReplayed += r.notReplayed;
    s.expected += r.expected;
    s.copies += r.copies;
    for (std::size_t k = 0; k < r.addresses.size(); ++k) {
      s.addresses[k].received += r.addresses[k].received;
      s.addresses[k].lost += r.addresses[k].lost;
    }
    // The merged run lasts as long as its longest shard, not the sum of the shards.
    s.seconds = std::max(s.seconds, r.seconds);
    s.seedGiven = s.seedGiven && r.seedGiven;
    s.losses.insert(s.losses.end(), r.losses.begin(), r.losses.end());
    takeFirst(s.firstCorrupt, r.firstCorrupt);
    takeFirst(s.firstCorruptNotification, r.firstCorruptNotification);
    takeFirst(s.firstRetained, r.firstRetained);
    takeFirst(s.firstStale, r.firstStale);
    takeFirst(s.firstMisrouted, r.firstMisrouted);
    internal::addSparse(s.series.latency, r.series.latency);
    for (const RunSecond& second : r.series.seconds) seconds.push_back(second.unixSecond);
    // The merged qos is the lowest of those the results give, starting from 2; it stays empty when
    // no result gives one.
    if (n.result.qos) m.qos = std::min(m.qos.value_or(2), *n.result.qos);
  }
  s.seedGiven = s.seedGiven && s.seed.has_value();
  // The union of every second that appears in any shard, sorted, with each second appearing once.
  std::sort(seconds.begin(), seconds.end());
  seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
  s.series.seconds.resize(seconds.size());
  for (std::size_t k = 0; k < seconds.size(); ++k) s.series.seconds[k].unixSecond = seconds[k];
  // Each shard's seconds in step with the union of all: a shard's missing so far stays what it
  // was at its last second before.
  for (const NamedResult& n : results) {
    // Each shard's series is walked alongside the union, so it must be in ascending order of
    // unixSecond. For example, shard A has seconds 10 and 11 with missing-so-far 5 and 3, and
    // shard B has 11 and 12 with 2 and 0. The totals are 5, 5 and 3, and B adds 0 before its first
    // second.
    const std::vector<RunSecond>& own = n.result.summary.series.seconds;
    std::size_t at = 0;
    std::uint64_t missing = 0;
    for (RunSecond& into : s.series.seconds) {
      if (at < own.size() && own[at].unixSecond == into.unixSecond) {
        const RunSecond& r = own[at++];
        into.received += r.received;
        into.duplicates += r.duplicates;
        into.outOfOrder += r.outOfOrder;
        into.corrupt += r.corrupt;
        internal::addSparse(into.latency, r.latency);
        missing = r.missingSoFar;
      }
      into.missingSoFar += missing;
    }
  }
  s.latency = latencyFigures(s.series.latency);
  return m;
}

// Exit status 2 means the report could not be opened, a file could not be read, or the results do
// not merge. Otherwise the verdict is 0 or 1. The first file that cannot be read ends the run.
int runMerge(const CheckOptions& options) {
  ReportOption report;
  if (!report.open(options)) return 2;
  std::vector<NamedResult> results;
  results.reserve(options.merge.size());
  for (const std::string& name : options.merge) {
    auto read = readResultFile(name);
    if (auto* why = std::get_if<std::string>(&read)) {
      writeDiagnostic("error: --merge: " + *why);
      return 2;
    }
    results.push_back({name, std::move(std::get<ShardResult>(read))});
  }
  // Nothing received proves nothing, of a shard as of a fleet: its checker read no record, and
  // a shard without a count would lose no record by it.
  std::vector<std::string> empty;
  for (const NamedResult& r : results)
    if (r.result.summary.received == 0) empty.push_back(r.name);
  auto merged = mergeResults(std::move(results));
  if (auto* why = std::get_if<std::string>(&merged)) {
    writeDiagnostic("error: --merge: " + *why);
    return 2;
  }
  auto& m = std::get<Merged>(merged);
  int verdict = judge(m.summary, options.thresholds, options.fleet.strict, m.qos);
  // A shard with no record forces the verdict to 1, even when judge gave 0. The verdict is written
  // into the summary first, so both the text and the JSON show it.
  if (!empty.empty()) verdict = *m.summary.verdict = 1;  // the text's first line says so too
  writeStandardOutput(options.json ? fleetSummaryJson(m.summary) + "\n"
                                   : fleetSummaryText(m.summary, options.fleet.strict));
  // These lines follow the summary, one for each empty result.
  for (const std::string& name : empty)
    writeDiagnostic("error: --merge: " + name + " received no record");
  // commit's return value is the exit status.
  return report.commit(m.summary, options, verdict);
}

}  // namespace sensornet::check
