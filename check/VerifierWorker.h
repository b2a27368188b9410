// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_VERIFIERWORKER_H_
#define SENSORNET_CHECK_VERIFIERWORKER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/FleetVerifier.h"
#include "check/HandOff.h"
#include "check/LatencyHistogram.h"
#include "check/RunSeriesCollector.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/ScratchText.h"

namespace sensornet::check::internal {

// The counts a progress line reads while the threads write them: each is written by one thread
// (the receiving thread's own, or one worker's) and read by any, so relaxed atomics suffice.
struct LiveCounts {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> verified{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> outOfOrder{0};
  std::atomic<std::uint64_t> corrupt{0};
  std::atomic<std::uint64_t> gaps{0};      // missing so far
  std::atomic<std::uint64_t> complete{0};  // distinct seqs below the count
  std::atomic<std::uint64_t> notificationsReceived{0};
  std::atomic<std::uint64_t> notificationsUnexpected{0};
  std::atomic<std::uint64_t> notificationsCorrupt{0};
  std::atomic<std::uint64_t> retained{0};
  std::atomic<std::uint64_t> stale{0};
  std::atomic<std::uint64_t> misrouted{0};
  std::atomic<std::uint64_t> notReplayed{0};
  std::atomic<std::uint64_t> copies{0};  // records through another subscription (FleetSummary)
  // The matching data sets whose first record was verified before their notification came, and
  // the notifications that came after such a record: the difference is what is still on its way
  // (notificationsAwaited). Paid is written with release after owed, so that a reader that
  // loads paid first, with acquire, never sees more paid than owed of one data set.
  std::atomic<std::uint64_t> notificationsOwed{0};
  std::atomic<std::uint64_t> notificationsPaid{0};

  static void bump(std::atomic<std::uint64_t>& a, std::uint64_t n = 1) {
    a.fetch_add(n, std::memory_order_relaxed);
  }
  static std::uint64_t get(const std::atomic<std::uint64_t>& a) {
    return a.load(std::memory_order_relaxed);
  }

  // Adds these counts to a progress line's (a corrupt notification is corrupt there too).
  void addTo(ProgressCounts& p) const;
  // Adds these counts to a summary's: all but the missing ones, which the nodes' loss gives.
  void addTo(FleetSummary& s) const;
};

// The latency percentiles of a progress line from the arrivals since the one before.
void setRecentLatency(ProgressCounts& p, const LatencyHistogram& recent);

// The seqs of a node's data sets missing so far: none before its first record; else those below
// its highest seq received that it has not received, from 0 with a count (`counted`), else from
// its lowest (a check may join a fleet that runs already). `Node` is a worker's node state, with
// any, lowest, highest and distinct.
template <class Node>
std::uint64_t missingSoFar(const Node& node, bool counted) {
  if (!node.any) return 0;
  const std::uint64_t low = counted ? 0 : node.lowest;
  return node.highest - low + 1 - node.distinct;
}

// Takes the first record of `seq` of `node` (it has none of that seq yet: !node.seen.test(seq)):
// marks it seen, counts it complete with a count, and moves the missing so far in `counts` and in
// the run's `second` by what it changed.
template <class Node>
void takeFirstOfSeq(Node& node, std::uint64_t seq, bool counted, LiveCounts& counts,
                    RunSeriesCollector::Second& second) {
  const std::uint64_t before = missingSoFar(node, counted);
  node.seen.set(seq);
  ++node.distinct;
  if (counted) LiveCounts::bump(counts.complete);
  if (!node.any || seq < node.lowest) node.lowest = seq;
  if (!node.any || seq > node.highest) node.highest = seq;
  node.any = true;
  const std::uint64_t after = missingSoFar(node, counted);
  second.gaps += static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  if (after >= before) {
    LiveCounts::bump(counts.gaps, after - before);
  } else {
    counts.gaps.fetch_sub(before - after, std::memory_order_relaxed);
  }
}

// Sets a finished run's latency figures (when `latency`: the whole run's percentiles and
// maximum) and its series, second by second, from what the receiving thread (`front`) and each
// worker (anything with latency() and series(), through a pointer) collected.
template <class Workers>
void setRunFigures(const Workers& workers, const RunSeriesCollector& front, bool latency,
                   FleetSummary& s) {
  LatencyHistogram all;
  std::map<std::int64_t, RunSeriesCollector::Second> seconds;
  front.joinInto(seconds);
  for (const auto& w : workers) w->series().joinInto(seconds);
  if (latency) {
    for (const auto& w : workers) all.merge(w->latency());
    if (all.count() > 0) {
      const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000; };
      s.latency = LatencyFigures{ms(all.quantile(0.5)), ms(all.quantile(0.9)),
                                 ms(all.quantile(0.99)), ms(all.quantile(0.999)), ms(all.max())};
    }
  }
  s.series = RunSeriesCollector::series(seconds, all);
}

// The first corrupt message one thread saw, with its arrival index: merged over the threads, the
// lowest index is the first by arrival.
struct FirstDifference {
  std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
  std::optional<FleetSummary::Difference> difference;

  void offer(std::uint64_t at, std::uint64_t line, std::string_view topic, std::string text);
  void take(const FirstDifference& other);
};

// A message's strings keep their capacity in the hand-off's slots up to this (a genuine record is
// about 25 KB); a longer one gives its memory back once it has been handed on or checked.
void releaseLarge(std::string& text);

// A VerifierWorker is one thread of a fleet check and the nodes it owns: node j of the fleet
// belongs to worker (j - firstNode) mod workers, for the whole run. It takes messages from its
// hand-off in order and verifies each against its node's replay (NodeReplay), its seen bits, its
// stamp rule and the stamp bounds of its late records (StampGaps), counting into its LiveCounts;
// FleetVerifier routes messages to it and merges what it counted.
//
// Threads: the receiving thread calls push(); the worker's own thread (started by the
// constructor) verifies; counts() and takeRecent() may be called from any thread; the rest only
// by the thread that called finish().
class VerifierWorker {
 public:
  // Messages waiting in the hand-off to one worker: about 3 MB of 30 KB records.
  static constexpr std::size_t kHandOffMessages = 96;
  // How long a message may wait in the hand-off for others to share its worker's wake-up: at
  // 1,000 records a second over 8 workers about 2.5 records a wake instead of 1, and within a
  // progress line's second. (Each record's latency is taken at its arrival, before the wait.)
  static constexpr std::chrono::milliseconds kGather{20};

  // REQUIRES: workers >= 1; `settings` outlives the worker.
  VerifierWorker(const FleetCheckSettings& settings, unsigned workers, std::size_t handOffBytes);
  VerifierWorker(const VerifierWorker&) = delete;
  VerifierWorker& operator=(const VerifierWorker&) = delete;
  ~VerifierWorker();  // finishes if finish() was not called

  // Swaps a record or notification of one of this worker's nodes into its hand-off, waiting while
  // it is full; `message` gets an old slot's strings back. REQUIRES: finish() not called yet;
  // message.fleetSeed set.
  void push(FleetMessage& message);
  // Hands the end over and waits until everything pushed before it is verified. Only once.
  void finish();

  const LiveCounts& counts() const { return counts_; }
  // With several subscriptions: the distinct seqs below the count received through subscription
  // `k`, as counts().complete counts them over all. REQUIRES: k < settings.subscriptions().
  std::uint64_t completeThrough(std::size_t k) const;
  // Merges the latencies of the records verified since the previous call into `into`.
  void takeRecent(LatencyHistogram& into);

  // After finish():
  const FirstDifference& firstCorrupt() const { return firstCorrupt_; }
  const FirstDifference& firstCorruptNotification() const { return firstCorruptNotification_; }
  const FirstDifference& firstStale() const { return firstStale_; }
  const LatencyHistogram& latency() const { return total_; }
  const RunSeriesCollector& series() const { return series_; }

  // What node `node` lost: with a count every seq below it not received, without the seqs between
  // its lowest and highest received; and, when `notifications`, the matching data sets of that
  // range whose notification never came (a node never heard from is replayed from `fleetSeed`,
  // when known, for them, on an engine of its own that is dropped after). The replay for them
  // stops at a request on `cut`: then `cut` is set and notificationsMissing counts only the data
  // sets replayed, a lower bound. REQUIRES: finish() called; `node` is one of this worker's.
  struct Loss {
    FleetSummary::NodeLoss records;
    std::uint64_t notificationsMissing = 0;
    std::uint64_t expected = 0;  // the seqs of that range
    // With several subscriptions: for each, the seqs received that never came through it.
    std::vector<std::uint64_t> lostThrough;
    bool cut = false;
  };
  Loss loss(std::uint32_t node, std::optional<std::uint32_t> fleetSeed, bool notifications,
            const std::stop_token& cut = {});

 private:
  struct NodeState;

  void run();
  std::size_t slotOf(std::uint32_t node) const;
  NodeState* find(std::uint32_t node);
  NodeState& state(std::uint32_t node, std::uint32_t fleetSeed);
  // Generates data set `seq` of `node` into data_ and match_, stamped `reading`, and keeps the
  // notification it must have.
  void generate(NodeState& node, std::uint64_t seq, DateTime::ClockReading reading);
  void corrupt(const FleetMessage& message, std::string text);
  void checkRecord(NodeState& node, const FleetMessage& message);
  void checkNotification(NodeState& node, const FleetMessage& message);

  const FleetCheckSettings& settings_;
  const unsigned workers_;
  HandOff queue_;
  LiveCounts counts_;
  // completeThrough(k) of each subscription; empty with one.
  std::vector<std::atomic<std::uint64_t>> completeThrough_;
  FirstDifference firstCorrupt_;
  FirstDifference firstCorruptNotification_;
  FirstDifference firstStale_;
  LatencyHistogram total_;
  RunSeriesCollector series_;
  std::mutex recentMutex_;
  LatencyHistogram recent_;  // since the last takeRecent()
  std::vector<std::unique_ptr<NodeState>> nodes_;
  // Scratch of the worker's thread: the data set last rendered, its match, the record expected.
  Notification data_;
  std::optional<Match> match_;
  ScratchText expected_;
  std::thread thread_;  // last: it starts once everything it reads is made
};

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_VERIFIERWORKER_H_
