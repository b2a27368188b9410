// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_FLEETVERIFIER_H_
#define SENSORNET_CHECK_FLEETVERIFIER_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "check/CheckSettings.h"
#include "check/LatencyHistogram.h"
#include "check/RunSeries.h"
#include "cli/CommandLine.h"
#include "src/DateTime.h"
#include "src/Matching.h"
#include "src/Shard.h"
#include "templates/RecordTemplate.h"
#include "templates/TopicTemplate.h"

namespace sensornet::check {

namespace internal {
class TemplateVerifier;
}

// What a fleet's records and notifications are checked against: the fleet as the feed was told
// to make it (--nodes, --count, --clock, --period or --rate, --seed, the subscription) and how
// the checker works (--strict, --threads).
struct FleetCheckSettings {
  std::uint32_t firstNode = 1;  // --nodes FIRST-LAST; 1 <= firstNode <= lastNode
  std::uint32_t lastNode = 1;
  // --shard K/N: firstNode-lastNode are part K of the fleet, whose whole range spreads the nodes
  // over the period (spreadRange), as the feed spreads them. None: the fleet is these nodes.
  std::optional<fleet::Shard> shard;
  std::optional<std::uint64_t> count;  // --count per node; none: no end
  fleet::Clock clock = fleet::Clock::kReal;
  // Microseconds from one data set of a node to its next, as the feed computes it: --period * 1000,
  // or with --rate R nodes * 10^6 / R rounded (fleetPeriodUs). 0: no pause.
  std::uint64_t periodUs = 1000000;
  // The fleet's seed S (node j's is S + j - 1); none: the first record's seed less its node - 1.
  std::optional<std::uint32_t> seed;
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  bool strict = false;  // duplicates and reordering are failures too
  // Workers; 0: one per core, live one per 5,000 records a second of the fleet's rate (at most
  // one per core).
  unsigned threads = 0;
  bool latency = false;        // measure arrival - time (a live subscription under the real clock)
  bool notifications = false;  // every matching data set's notification must come
  // The most data sets replayed to reach a seq beyond a node's head: a record or notification
  // further ahead is corrupt without replay (a seq that far ahead is a damaged one). About 1 s.
  std::uint64_t maxSeqAhead = 65536;
  // Once a node has a record, the most data sets one message may have replayed (from the node's
  // head, the nearest checkpoint below it or the seed): about 90 ms at 22 us a data set. A message
  // asking for more is corrupt and counted as not replayed; only the first record of a node
  // (which may join a fleet that runs already) may ask for up to maxSeqAhead.
  std::uint64_t maxReplay = 4096;

  // A live subscription. `topicPrefix` P: a record must come on P/Nj/data of its own node j, a
  // notification on P/<subscriber>/notification; a record on another topic is misrouted.
  bool live = false;
  std::string topicPrefix;
  // Under the real clock: a record stamped before `notBefore` is stale (not of this run), and a
  // live record stamped more than kArrivalSlack after its arrival is corrupt (no genuine data
  // set is stamped after it was received).
  std::optional<DateTime::ClockReading> notBefore;
  bool stampedBeforeArrival = false;
  static constexpr std::chrono::seconds kArrivalSlack{5};
  // --subscribe-all: the names of the addresses subscribed through at once, subscription k at
  // addresses[k]. Each record is then expected once through each; fewer than two: one
  // subscription, and no count per address.
  std::vector<std::string> addresses;
  std::size_t subscriptions() const { return std::max<std::size_t>(1, addresses.size()); }

  // --template FILE: the records are of this template, proven by internal::TemplateVerifier
  // (which needs `seed`), instead of the built-in data set's; none: the built-in records.
  std::shared_ptr<const templates::RecordTemplate> recordTemplate;
  // --topic TEMPLATE: the topic of node j's records under `topicPrefix`.
  std::optional<templates::TopicTemplate> recordTopic;
};

// Where a message came from: a line of the input (1-based) or an MQTT topic (then line is 0).
// `topic` is a view, valid during the call that takes the origin.
struct Origin {
  std::uint64_t line = 0;
  std::string_view topic;
  // Which of the settings' addresses it came through (0 with a single subscription).
  std::uint32_t subscription = 0;
};

// The same, kept.
struct KeptOrigin {
  std::uint64_t line = 0;
  std::string topic;
  // "line 12" or "topic sensornet/N3/data".
  std::string shown() const;
};

// Percentiles of latency in milliseconds (LatencyHistogram: at most 1 % off; max exact).
struct LatencyFigures {
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

// The totals so far, for a progress line.
struct ProgressCounts {
  std::uint64_t received = 0;  // records, counted as they arrive (the rest once verified)
  std::uint64_t verified = 0;
  std::uint64_t missing = 0;  // so far: the gaps below each node's highest seq received
  std::uint64_t duplicates = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t corrupt = 0;  // records and notifications
  std::uint64_t retained = 0;
  std::uint64_t stale = 0;
  std::uint64_t misrouted = 0;
  bool live = false;  // the line shows the three counts above
  // Not on the line (--metrics): the notifications received and, among them, the corrupt and the
  // unexpected; the corrupt messages that asked for too much replay.
  std::uint64_t notificationsReceived = 0;
  std::uint64_t notificationsCorrupt = 0;
  std::uint64_t notificationsUnexpected = 0;
  std::uint64_t notReplayed = 0;
  // Of the records received since the previous call (latency only); none without any.
  std::optional<double> p50Ms;
  std::optional<double> p99Ms;
};

// The final counts.
struct FleetSummary {
  struct Notifications {
    std::uint64_t received = 0, missing = 0, unexpected = 0, corrupt = 0;
  };
  struct NodeLoss {
    std::uint32_t node = 0;
    std::uint64_t missing = 0;
    std::vector<std::uint64_t> firstSeqs;  // the first few, ascending
  };
  struct Difference {
    KeptOrigin origin;
    std::string text;  // what differs, as the single-stream checker shows it
  };
  // What came through one address of --subscribe-all. `received`: the records it delivered
  // (duplicates and copies included); `lost`: the records that came through another address but
  // never through this one (a record that came through none is `missing` instead).
  struct Address {
    std::string name;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
  };
  std::uint64_t nodes = 0;
  std::uint64_t received = 0;
  std::uint64_t verified = 0;
  std::uint64_t missing = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t corrupt = 0;
  Notifications notifications;
  // Messages that are not deliveries of this run: retained at the broker (records and
  // notifications), records stamped before the run (stale) and records on another node's topic
  // (misrouted). Retained messages are not in `received` (nor in the notifications'); stale and
  // misrouted records are, but neither verified nor corrupt, and their seq is not marked as
  // received. Each fails the run. `notReplayed`: corrupt
  // records and notifications that asked for more replay than settings.maxReplay (maxSeqAhead for
  // a node's first), a part of `corrupt` and of the notifications' corrupt.
  std::uint64_t retained = 0;
  std::uint64_t stale = 0;
  std::uint64_t misrouted = 0;
  std::uint64_t notReplayed = 0;
  // --subscribe-all: the records that came again through another address than the one that
  // brought them first (a part of `received` and, when they render right, of `verified`; not
  // duplicates), and what came through each address, in the order of the list. Empty
  // `addresses`: one subscription.
  std::uint64_t copies = 0;
  std::vector<Address> addresses;
  std::optional<std::uint32_t> seed;  // the fleet seed verified: given, or from the first record
  bool seedGiven = false;             // --seed: the text summary names the seed only otherwise
  bool live = false;                  // the summary shows the counts above
  std::optional<LatencyFigures> latency;               // none: not measured, or no record
  double seconds = 0;                                  // from construction to finish()
  std::vector<NodeLoss> losses;                        // the nodes that lost records, ascending
  std::optional<Difference> firstCorrupt;              // the first corrupt record, by arrival
  std::optional<Difference> firstCorruptNotification;  // the same for notifications
  std::optional<Difference> firstRetained;             // by arrival, each
  std::optional<Difference> firstStale;
  std::optional<Difference> firstMisrouted;
  // The data sets the counts of missing cover: with a count nodes * count, without it the seqs
  // from each node's lowest to its highest received (what --max-missing P% is a share of).
  std::uint64_t expected = 0;
  // The node at which a request on finish()'s `cut` stopped the replays that count missing
  // notifications: from it on they were not counted, so notifications.missing is a lower bound.
  std::optional<std::uint32_t> notificationsCutAt;
  RunSeries series;  // second by second, as the counts above are (the same for any workers)

  // Filled by judge() (check/Thresholds.h) after the run, and shown by the summary when set:
  // the QoS of a live run's verdict (the lowest a record was received at), the rule it applied,
  // the thresholds given and those breached, and the exit status judged.
  std::optional<int> qos;
  std::string rule;  // empty: the rule of an offline check
  bool thresholds = false;
  std::vector<std::string> breached;
  std::optional<int> verdict;

  // 0 when at least one record was received, nothing is missing, corrupt, retained, stale or
  // misrouted and every notification is right (and, when `strict`, nothing is duplicated or out
  // of order); 1 otherwise.
  int exitCode(bool strict) const;
};

// The workers of settings.threads 0 on `cores` cores, for the built-in records and a template's
// alike (a templated record costs less, so its workers have more room): one per core offline; live,
// only as many as the fleet's rate needs, one per kLiveRecordsPerWorker records a second (at least
// 1, at most `cores`). A worker verifies 15,000 to 20,000 records a second on one core, so each has
// room for 3 to 4 times its share (bursts, a session's backlog), and a fleet of 1,000 records a
// second keeps one thread instead of one per core: waking a thread costs about as much CPU time as
// a plain subscriber spends on a record.
// REQUIRES: cores >= 1.
inline constexpr std::uint64_t kLiveRecordsPerWorker = 5000;
unsigned defaultFleetWorkers(const FleetCheckSettings& settings, unsigned cores);

// A FleetVerifier counts, for each node of a fleet, what became of its data sets: every record is
// rendered again from a replay of its node's seed at its seq and compared byte for byte.
//
// - received: every record handed in; verified: those byte-equal to the replay at their seq, with
//   a stamp the clock allows (StampRule: under the virtual clock exactly the fleet's stamp of that
//   node and seq; under the real clock not before the node's verified records of lower seqs and
//   not after those of higher ones, so that a record out of order lies between the stamps of its
//   nearest verified neighbours, and within settings.notBefore and its arrival when set);
//   corrupt: every other record (also one whose start cannot be read, whose node is outside the
//   fleet, whose seed is not its node's seed, whose seq is at or beyond the count, or whose replay
//   would take more than settings.maxReplay data sets, settings.maxSeqAhead for a node's first;
//   a message longer than kMaxMessage bytes, at once, without a copy). A node's state is made only
//   for a message that names a node of the fleet. A corrupt
//   record whose node and seq were read still counts as received for that seq (it is not missing).
// - duplicates: a seq of the node received before; out of order: one below the node's highest
//   received so far and not a duplicate. Both are verified as any other record. With several
//   subscriptions (settings.addresses) a duplicate is a seq received before through the same
//   one; a seq received before through another only is a copy (neither duplicate nor out of
//   order, and verified as any other record, so that a member that damages what it forwards is
//   seen whichever copy came first); each subscription's lost are the seqs received through
//   another and never through it; with a count, complete() waits for every seq through each.
// - missing: with a count, every seq below it of every node not received; without, the seqs
//   missing between each node's lowest and highest received.
// - notifications: each must be exactly the notification of its (node, seq): corrupt when it
//   differs (or cannot be read), unexpected when that data set matches nothing; missing counts the
//   matching data sets (of the same range as missing records) whose notification never came, when
//   settings.notifications or any notification was received.
//
// Threads: record(), notification() and retained() are called from one receiving thread; they
// read the message's fixed start (seq, seed, node), count what is wrong there, and hand a copy to
// the worker of its node (internal::VerifierWorker: each node always on the same worker, through
// a bounded hand-off: the receiving thread waits when it is full). progress() and complete() may
// be called from any thread, finish() from any one thread once the receiving thread has stopped
// (the capture's reader itself; the live check's waiting thread). Every count is the same for any
// number of workers.
//
// Memory per node: its engine and a few checkpoints of it (about 10 KB, internal::NodeReplay),
// three bits per seq up to its highest, and one more per subscription with several. An
// out-of-order record is replayed from the nearest checkpoint at or below its seq, else from the
// seed.
class FleetVerifier {
 public:
  // REQUIRES: settings.firstNode <= settings.lastNode.
  explicit FleetVerifier(const FleetCheckSettings& settings);
  FleetVerifier(const FleetVerifier&) = delete;
  FleetVerifier& operator=(const FleetVerifier&) = delete;
  ~FleetVerifier();  // finishes if finish() was not called

  // The longest record or notification taken: a line of the file reader. A genuine record is
  // about 25 KB, and the hand-off to the workers holds at most kHandOffBytes of them in all.
  static constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
  static constexpr std::size_t kHandOffBytes = std::size_t{64} << 20;

  // One data record (a JSON line without its newline) and one notification payload, where it
  // came from and when it arrived. REQUIRES: finish() not called yet.
  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival);
  void notification(std::string_view topic, std::string_view payload, const Origin& origin,
                    std::chrono::system_clock::time_point arrival);

  // A message the broker sent from its store of retained messages: no delivery of this run,
  // whatever it holds (counted, named, never verified). REQUIRES: finish() not called yet.
  void retained(const Origin& origin);

  // With a count: every node has a record (verified or corrupt) of every seq below it. Without:
  // false.
  bool complete() const;
  // The notifications still on their way: of the matching data sets whose first record was
  // verified before their notification, those whose notification has not been verified yet
  // (what the end of a live run with a count waits for once complete() holds). Only a count to
  // wait by: the summary's missing notifications are counted by finish() alone.
  std::uint64_t notificationsAwaited() const;
  // The totals so far and the latency of the records since the previous call; those latencies
  // are merged into `recent` as well when given, so that one call serves a line and a metric.
  ProgressCounts progress(LatencyHistogram* recent = nullptr);
  // Waits for the workers to verify everything handed in; the final counts. Only once. The
  // missing notifications take a replay of each node up to its last seq that counts (with a
  // count and the seed, of every node never heard from too: about 12 us a data set, so 25 s for
  // a million nodes of two): a request on `cut` ends those replays, and the summary says where
  // (notificationsCutAt). REQUIRES: no call of record(), notification() or retained() runs
  // meanwhile or comes after.
  FleetSummary finish(const std::stop_token& cut = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  // With settings.recordTemplate: the verifier every call goes to instead of impl_.
  std::unique_ptr<internal::TemplateVerifier> templated_;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_FLEETVERIFIER_H_
