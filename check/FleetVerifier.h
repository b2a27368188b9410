// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_FLEETVERIFIER_H_
#define SENSORNET_CHECK_FLEETVERIFIER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CheckSettings.h"
#include "CommandLine.h"
#include "Matching.h"

namespace sensornet {

// What a fleet's records and notifications are checked against: the fleet as the feed was told
// to make it (--nodes, --count, --clock, --period or --rate, --seed, the subscription) and how
// the checker works (--strict, --threads).
struct FleetCheckSettings {
  std::uint32_t firstNode = 1;  // --nodes FIRST-LAST; 1 <= firstNode <= lastNode
  std::uint32_t lastNode = 1;
  std::optional<std::uint64_t> count;  // --count per node; none: no end
  CheckSettings::Clock clock = CheckSettings::Clock::kReal;
  // Microseconds from one data set of a node to its next, as the feed computes it: --period * 1000,
  // or with --rate R nodes * 10^6 / R rounded (fleetPeriodUs). 0: no pause.
  std::uint64_t periodUs = 1000000;
  // The fleet's seed S (node j's is S + j - 1); none: the first record's seed less its node - 1.
  std::optional<std::uint32_t> seed;
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  bool strict = false;         // duplicates and reordering are failures too
  unsigned threads = 0;        // workers; 0: one per core
  bool latency = false;        // measure arrival - time (a live subscription under the real clock)
  bool notifications = false;  // every matching data set's notification must come
  // The most data sets replayed to reach a seq beyond a node's head: a record or notification
  // further ahead is corrupt without replay (a seq that far ahead is a damaged one). About 1 s.
  std::uint64_t maxSeqAhead = 65536;
};

// Where a message came from: a line of the input (1-based) or an MQTT topic (then line is 0).
// `topic` is a view, valid during the call that takes the origin.
struct Origin {
  std::uint64_t line = 0;
  std::string_view topic;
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
  std::uint64_t nodes = 0;
  std::uint64_t received = 0;
  std::uint64_t verified = 0;
  std::uint64_t missing = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t corrupt = 0;
  Notifications notifications;
  std::optional<LatencyFigures> latency;               // none: not measured, or no record
  double seconds = 0;                                  // from construction to finish()
  std::vector<NodeLoss> losses;                        // the nodes that lost records, ascending
  std::optional<Difference> firstCorrupt;              // the first corrupt record, by arrival
  std::optional<Difference> firstCorruptNotification;  // the same for notifications

  // 0 when at least one record was received, nothing is missing or corrupt and every
  // notification is right (and, when `strict`, nothing is duplicated or out of order); 1
  // otherwise.
  int exitCode(bool strict) const;
};

// A FleetVerifier counts, for each node of a fleet, what became of its data sets: every record is
// rendered again from a replay of its node's seed at its seq and compared byte for byte.
//
// - received: every record handed in; verified: those byte-equal to the replay at their seq, with
//   a stamp the clock allows (StampRule: under the virtual clock exactly the fleet's stamp of that
//   node and seq; under the real clock not before, and within the drift bounds of, the node's
//   earlier records; a record out of order under the real clock is proven by its bytes alone,
//   since the bounds hold from earlier to later data sets);
//   corrupt: every other record (also one whose start cannot be read, whose node is outside the
//   fleet, whose seed is not its node's seed, whose seq is at or beyond the count, or more than
//   settings.maxSeqAhead beyond the node's highest generation so far). A corrupt
//   record whose node and seq were read still counts as received for that seq (it is not missing).
// - duplicates: a seq of the node received before; out of order: one below the node's highest
//   received so far and not a duplicate. Both are verified as any other record.
// - missing: with a count, every seq below it of every node not received; without, the seqs
//   missing between each node's lowest and highest received.
// - notifications: each must be exactly the notification of its (node, seq): corrupt when it
//   differs (or cannot be read), unexpected when that data set matches nothing; missing counts the
//   matching data sets (of the same range as missing records) whose notification never came, when
//   settings.notifications or any notification was received.
//
// Threads: record() and notification() are called from one receiving thread; they read the
// message's fixed start (seq, seed, node) and hand a copy to the worker of its node (each node
// always on the same worker, through a bounded queue: the receiving thread waits when it is
// full). progress() and complete() may be called from any thread. Every count is the same for any
// number of workers.
//
// Memory per node: its engine and a few checkpoints of it (about 20 KB), three bits per seq up to
// its highest. An out-of-order record is replayed from the nearest checkpoint at or below its seq,
// kept every kCheckpointEvery data sets for the last kCheckpoints of them, else from the seed.
class FleetVerifier {
 public:
  static constexpr std::uint64_t kCheckpointEvery = 128;
  static constexpr std::size_t kCheckpoints = 3;

  // REQUIRES: settings.firstNode <= settings.lastNode.
  explicit FleetVerifier(const FleetCheckSettings& settings);
  FleetVerifier(const FleetVerifier&) = delete;
  FleetVerifier& operator=(const FleetVerifier&) = delete;
  ~FleetVerifier();  // finishes if finish() was not called

  // One data record (a JSON line without its newline) and one notification payload, where it
  // came from and when it arrived. REQUIRES: finish() not called yet.
  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival);
  void notification(std::string_view topic, std::string_view payload, const Origin& origin,
                    std::chrono::system_clock::time_point arrival);

  // With a count: every node has a record (verified or corrupt) of every seq below it. Without:
  // false.
  bool complete() const;
  // The totals so far and the latency of the records since the previous call.
  ProgressCounts progress();
  // Waits for the workers to verify everything handed in; the final counts. Only once.
  FleetSummary finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sensornet

#endif  // SENSORNET_CHECK_FLEETVERIFIER_H_
