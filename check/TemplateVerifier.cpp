// SPDX-License-Identifier: MIT
#include "check/TemplateVerifier.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "check/CheckResult.h"
#include "check/HandOff.h"
#include "check/RunSeriesCollector.h"
#include "check/SeqBits.h"
#include "check/StampGaps.h"
#include "check/TemplateDifference.h"
#include "check/TemplateReplay.h"
#include "check/VerifierWorker.h"
#include "src/DateTime.h"
#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/ShownText.h"

namespace sensornet::check::internal {

namespace {

// A message's seq when the worker finds it by the order of arrival (no seq can be this: the
// receiving thread refuses a carried one at or above kMaxSeq).
constexpr std::uint64_t kSeqByArrival = std::numeric_limits<std::uint64_t>::max();
// Seqs are refused at or above 2^62, both when carried by a record and as the search limit by
// arrival when no count is set; this keeps kSeqByArrival free as a marker.
constexpr std::uint64_t kMaxSeq = std::uint64_t{1} << 62;
// At most this many missing seqs are listed for each node in its loss.
constexpr std::size_t kShownMissing = 5;
// Twice the look-behind: a repeat found behind the next expected seq always has its instant kept.
constexpr std::size_t kKeptInstants = 2 * kTemplateLookAhead;

using fleet::nodeName;

// Floors to whole milliseconds, so a reading just before the epoch gives -1 rather than 0.
std::int64_t epochMsOfReading(DateTime::ClockReading reading) {
  return std::chrono::floor<std::chrono::milliseconds>(reading).count();
}

std::string shownEpochMs(std::int64_t ms) { return std::to_string(ms) + " ms since 1970"; }

}  // namespace

// One thread of a templated fleet check and the nodes it owns: node j belongs to worker
// (j - firstNode) mod workers, as with VerifierWorker.
class TemplateWorker {
 public:
  // Each worker has (last - first) / workers + 1 slots, computed in 64 bits. For example, nodes
  // 1..10 on 3 workers give 4 slots: worker 0 owns 1, 4, 7 and 10, and worker 2 leaves its fourth
  // slot unused. The thread starts last, after every member is built.
  TemplateWorker(const FleetCheckSettings& settings, unsigned workers, std::size_t handOffBytes)
      : settings_(settings),
        template_(*settings.recordTemplate),
        workers_(workers),
        queue_(VerifierWorker::kHandOffMessages, handOffBytes),
        nodes_((std::uint64_t{settings.lastNode} - settings.firstNode) / workers + 1),
        thread_([this] { run(); }) {}
  TemplateWorker(const TemplateWorker&) = delete;
  TemplateWorker& operator=(const TemplateWorker&) = delete;
  // Stops and joins the thread if finish() was never called.
  ~TemplateWorker() {
    if (thread_.joinable()) finish();
  }

  void push(FleetMessage& message) { queue_.push(message); }
  // The kEnd message makes run() return after every earlier message has been checked. Only after
  // the join may loss(), latency(), series() and the first differences be read.
  void finish() {
    FleetMessage end;
    end.kind = FleetMessage::Kind::kEnd;
    queue_.push(end);
    thread_.join();
  }

  const LiveCounts& counts() const { return counts_; }
  // Called from the front thread while the worker adds samples, hence the mutex. Clearing after
  // the merge hands each sample to exactly one progress report.
  void takeRecent(LatencyHistogram& into) {
    const std::lock_guard lock(recentMutex_);
    into.merge(recent_);
    recent_.clear();
  }
  const FirstDifference& firstCorrupt() const { return firstCorrupt_; }
  const FirstDifference& firstStale() const { return firstStale_; }
  const FirstDifference& firstMisrouted() const { return firstMisrouted_; }
  const LatencyHistogram& latency() const { return total_; }
  const RunSeriesCollector& series() const { return series_; }

  // What node `node` lost (VerifierWorker::loss without notifications). REQUIRES: finish().
  FleetSummary::NodeLoss loss(std::uint32_t node, std::uint64_t& expected) const {
    // The null state is a node that never had a message.
    const NodeState* state = nodes_[slotOf(node)].get();
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    // With a count, every seq 0..count-1 is expected. Without one, only the span from the lowest
    // to the highest seq seen is expected, and nothing at all for a node with no record.
    if (settings_.count) {
      end = *settings_.count;
    } else if (state != nullptr && state->any) {
      first = state->lowest;
      end = state->highest + 1;
    }
    FleetSummary::NodeLoss loss;
    loss.node = node;
    // Example: count 10 with seqs 0..9 seen except 3 and 7 gives distinct 8, missing 2 and
    // firstSeqs {3, 7}.
    loss.missing = end - first - (state != nullptr ? state->distinct : 0);
    expected = end - first;
    const std::uint64_t shown = std::min<std::uint64_t>(kShownMissing, loss.missing);
    // nextClear jumps to the next seq not seen. With no state, the first missing seqs are first,
    // first+1, and so on.
    for (std::uint64_t seq = first; loss.firstSeqs.size() < shown; ++seq) {
      seq = state != nullptr ? state->seen.nextClear(seq) : seq;
      loss.firstSeqs.push_back(seq);
    }
    return loss;
  }

 private:
  // A node's replay and the bookkeeping of what it received, made on its first message and touched
  // only by its worker's thread.
  struct NodeState {
    NodeState(const templates::RecordTemplate& t, std::uint32_t node, std::uint32_t seed,
              std::uint64_t offsetUs)
        : replay(t, node, seed), offsetUs(offsetUs) {}
    TemplateReplay replay;
    // Offsets the virtual-clock instants of this node within each period.
    std::uint64_t offsetUs;  // into each period, as the feed spreads the nodes
    bool any = false;
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    std::uint64_t distinct = 0;
    SeqBits seen;
    // The highest seq verified in order, and its instant (under the real clock).
    bool accepted = false;
    std::uint64_t acceptedSeq = 0;
    std::int64_t acceptedMs = 0;
    // Under the real clock, the instants of the last kKeptInstants seqs verified (at seq mod
    // kKeptInstants, keyed seq + 1; 0: none), so that a repeat of one must carry its instant.
    // Older seqs' repeats are held to nothing more, as the built-in records' are.
    std::array<std::pair<std::uint64_t, std::int64_t>, kKeptInstants> instants{};
    // Under the real clock, the instants around the seqs not verified yet below the highest, so
    // that a late one must lie between its verified neighbours' (as the built-in records').
    StampGaps gaps;
  };

  // The node's index among this worker's own nodes. Example: first node 1 and 3 workers put node 7
  // in slot 6 / 3 = 2.
  std::size_t slotOf(std::uint32_t node) const { return (node - settings_.firstNode) / workers_; }

  // The replay is seeded from the message's fleet seed, which record() always sets from
  // settings.seed.
  NodeState& state(std::uint32_t node, std::uint32_t fleetSeed) {
    auto& slot = nodes_[slotOf(node)];
    if (!slot) {
      const std::uint64_t offsetUs =
          fleet::nodeOffsetUs(node, settings_.firstNode,
                              settings_.lastNode - settings_.firstNode + 1, settings_.periodUs);
      slot =
          std::make_unique<NodeState>(template_, node, fleet::nodeSeed(fleetSeed, node), offsetUs);
    }
    return *slot;
  }

  void run() {
    FleetMessage message;
    for (;;) {
      queue_.pop(message);
      if (message.kind == FleetMessage::Kind::kEnd) return;
      // check() may return early, with the record counted corrupt or stale, without reaching
      // verified().
      check(state(message.node, message.fleetSeed), message);
      releaseLarge(message.bytes);
    }
  }

  void corrupt(const FleetMessage& message, std::uint64_t seq, std::string text) {
    LiveCounts::bump(counts_.corrupt);
    ++series_.at(message.second).corrupt;
    // A record whose seq was never found is shown without a seq.
    const std::string seqText = seq == kSeqByArrival ? "" : " seq " + std::to_string(seq);
    firstCorrupt_.offer(message.index, message.line, message.topic,
                        nodeName(message.node) + seqText + ": " + std::move(text));
  }

  // Counts `seq` as received: a duplicate, out of order, or new (then what is missing changes).
  void mark(NodeState& node, std::uint64_t seq, RunSeriesCollector::Second& second) {
    // A duplicate changes neither the highest seq nor what is missing, so it returns before
    // takeFirstOfSeq.
    if (node.seen.test(seq)) {
      LiveCounts::bump(counts_.duplicates);
      ++second.duplicates;
      return;
    }
    // A seq below the highest is counted out of order but is still new, so it goes on to count as
    // received.
    if (node.any && seq < node.highest) {
      LiveCounts::bump(counts_.outOfOrder);
      ++second.outOfOrder;
    }
    takeFirstOfSeq(node, seq, settings_.count.has_value(), counts_, second);
  }

  void check(NodeState& node, const FleetMessage& message) {
    const FleetCheckSettings& s = settings_;
    const std::string_view text = message.bytes;
    const bool virtualClock = s.clock == fleet::Clock::kVirtual;
    std::uint64_t seq = message.seq;
    // The instant: the fleet's stamp under the virtual clock, else the record's own.
    std::optional<std::int64_t> carried;
    // Read before any check, since the real-clock tests and the renderings both need it.
    if (template_.carriesInstant()) carried = template_.epochMsOf(text);
    // A period of 0 steps the virtual clock by one second.
    const std::uint64_t stepUs = s.periodUs > 0 ? s.periodUs : 1000000;
    const std::uint32_t fleetSeed = message.fleetSeed;
    // Under the real clock every candidate seq is rendered at the record's own instant, or at 0
    // when the template carries none.
    const TemplateReplay::InstantOf instantOf = [&](std::uint64_t at) -> std::int64_t {
      if (virtualClock)
        return templates::instantMs(virtualClockReading(fleetSeed, at, stepUs, node.offsetUs));
      return carried.value_or(0);
    };
    // These real-clock tests run before any matching. A stale record returns without being marked,
    // so it does not count as received.
    if (!virtualClock && template_.carriesInstant()) {
      if (!carried) return corrupt(message, seq, "its instant (epoch_ms or time) cannot be read");
      if (s.notBefore && *carried < epochMsOfReading(*s.notBefore)) {
        LiveCounts::bump(counts_.stale);
        firstStale_.offer(message.index, message.line, message.topic,
                          nodeName(message.node) + ": stamped before the run's start " +
                              shownEpochMs(epochMsOfReading(*s.notBefore)) + ": got " +
                              shownEpochMs(*carried));
        return;
      }
      const std::int64_t arrivalMs = epochMsOfReading(message.arrival.time_since_epoch());
      // The record's instant may run up to kArrivalSlack ahead of its arrival; beyond that the
      // record is corrupt.
      if (s.stampedBeforeArrival &&
          *carried >
              arrivalMs + std::chrono::milliseconds(FleetCheckSettings::kArrivalSlack).count())
        return corrupt(message, seq,
                       "instant more than " +
                           std::to_string(FleetCheckSettings::kArrivalSlack.count()) +
                           " s after its arrival " + shownEpochMs(arrivalMs) + ": got " +
                           shownEpochMs(*carried));
    }
    RunSeriesCollector::Second& second = series_.at(message.second);
    // No seq came with the record, so it is searched for from the next expected seq e. Example: e
    // = 10 with count 20 tries 10..19; without a count it tries 10..42.
    if (seq == kSeqByArrival) {
      const std::uint64_t e = node.replay.next();
      const std::uint64_t end = s.count ? *s.count : kMaxSeq;  // one past the last seq
      std::optional<std::uint64_t> found;
      if (e < end)
        found = node.replay.findAhead(text, std::min(end - 1, e + kTemplateLookAhead), instantOf,
                                      expected_, scratch_);
      if (found) {
        seq = *found;
        // A match ahead falls through to verified() below, where it is in order unless it lies
        // below the accepted seq.
        mark(node, seq, second);
      } else if (auto behind = node.replay.findBehind(
                     text, e > kTemplateLookAhead ? e - kTemplateLookAhead : 0, instantOf,
                     scratch_)) {
        seq = *behind;
        mark(node, seq, second);
        return verified(node, message, seq, carried, /*inOrder=*/false);
      } else if (e >= end) {
        return corrupt(message, seq,
                       "no data set of the node below the count " + std::to_string(end) +
                           " is left, and it is none of the " + std::to_string(kTemplateLookAhead) +
                           " before");
      } else {
        // Shown against the next expected, which stays expected.
        return corrupt(message, e,
                       templateDifference(expected_, text) + " (nor is it any of the next " +
                           std::to_string(kTemplateLookAhead) + " data sets or the " +
                           std::to_string(kTemplateLookAhead) + " before)");
      }
    } else {
      // A carried seq outside the count is refused before anything is marked or replayed.
      if (s.count && seq >= *s.count)
        return corrupt(message, seq, "seq is at or beyond the count " + std::to_string(*s.count));
      // The replay may refuse a seq that is too far ahead or too far back to replay. Such a record
      // counts both as not replayed and as corrupt.
      if (auto why = node.replay.whyNotReplayed(seq, s.maxSeqAhead, s.maxReplay)) {
        LiveCounts::bump(counts_.notReplayed);
        return corrupt(message, seq, *why);
      }
      // The seq is marked as received before the comparison, so a record that then differs still
      // counts for its seq.
      mark(node, seq, second);
      node.replay.render(seq, instantOf(seq), expected_, scratch_);
      if (text != expected_) return corrupt(message, seq, templateDifference(expected_, text));
    }
    // In order means the first record accepted, or a seq above the highest accepted so far.
    verified(node, message, seq, carried, !node.accepted || seq > node.acceptedSeq);
  }

  // A record equal to its replay at `seq`: its instant's order, then verified and its latency.
  void verified(NodeState& node, const FleetMessage& message, std::uint64_t seq,
                std::optional<std::int64_t> carried, bool inOrder) {
    const bool real = settings_.clock == fleet::Clock::kReal;
    // Only records in order are held to rising instants; late ones are bounded by the gaps below.
    if (real && carried && inOrder && node.accepted && *carried < node.acceptedMs)
      return corrupt(message, seq,
                     "instant before the node's previous record's " +
                         shownEpochMs(node.acceptedMs) + ": got " + shownEpochMs(*carried));
    const auto readingOf = [](std::int64_t ms) -> DateTime::ClockReading {
      return std::chrono::milliseconds(ms);
    };
    const auto msOf = [](DateTime::ClockReading reading) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(reading).count();
    };
    // A late record's instant lies between those of the verified records nearest below and
    // above it.
    const std::optional<StampGaps::Bounds> late =
        real && carried && !inOrder ? node.gaps.find(seq) : std::nullopt;
    if (late) {
      if (late->low && *carried < msOf(*late->low))
        return corrupt(message, seq,
                       "instant before that of the node's record below it, " +
                           shownEpochMs(msOf(*late->low)) + ": got " + shownEpochMs(*carried));
      if (*carried > msOf(late->high))
        return corrupt(message, seq,
                       "instant after that of the node's record above it, " +
                           shownEpochMs(msOf(late->high)) + ": got " + shownEpochMs(*carried));
    }
    if (real && carried) {
      // A data set is stamped once: a repeat with another instant is no copy of it.
      auto& kept = node.instants[seq % kKeptInstants];
      if (kept.first == seq + 1 && kept.second != *carried)
        return corrupt(message, seq,
                       "a repeat with another instant than the seq's verified record's " +
                           shownEpochMs(kept.second) + ": got " + shownEpochMs(*carried));
      kept = {seq + 1, *carried};
      // An in-order record opens a gap from the previous accepted seq up to it, so the seqs
      // skipped between them are later bounded by these two instants. A late one fills its place
      // in such a gap.
      if (inOrder) {
        node.gaps.opened(node.accepted ? std::optional(StampGaps::Verified{
                                             node.acceptedSeq, readingOf(node.acceptedMs)})
                                       : std::nullopt,
                         seq, readingOf(*carried));
        node.acceptedMs = *carried;
      } else if (late) {
        node.gaps.filled(seq, readingOf(*carried));
      }
    }
    // Updated only after the gap is opened, since opened() needs the previous accepted seq and
    // instant.
    if (inOrder) {
      node.accepted = true;
      node.acceptedSeq = seq;
    }
    LiveCounts::bump(counts_.verified);
    if (settings_.latency && carried) {
      // Latency is arrival minus the record's instant, in microseconds. Example: instant 1000 ms
      // and arrival 1.25 s after the epoch give 250000.
      const std::int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(
                                    message.arrival - std::chrono::system_clock::time_point(
                                                          std::chrono::milliseconds(*carried)))
                                    .count();
      // An instant after arrival, allowed within kArrivalSlack, gives a latency of 0.
      const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, late));
      // total_ and series_ are only read after finish(), so only recent_ needs the lock.
      total_.add(us);
      RunSeriesCollector::addLatency(series_.at(message.second), us);
      const std::lock_guard lock(recentMutex_);
      recent_.add(us);
    }
  }

  // Refers to the Impl's own copy of the settings, which outlives the workers.
  const FleetCheckSettings& settings_;
  const templates::RecordTemplate& template_;
  const unsigned workers_;
  HandOff queue_;
  LiveCounts counts_;
  FirstDifference firstCorrupt_;
  FirstDifference firstStale_;
  FirstDifference firstMisrouted_;
  LatencyHistogram total_;
  RunSeriesCollector series_;
  std::mutex recentMutex_;
  LatencyHistogram recent_;
  // A slot stays null until its node's first message.
  std::vector<std::unique_ptr<NodeState>> nodes_;
  // One rendering buffer shared by all of this worker's nodes, overwritten for each record.
  std::string expected_;
  TemplateReplay::Scratch scratch_;  // the replays' copies, for every node of the worker
  std::thread thread_;               // last: it starts once everything it reads is made
};

// Runs on the caller's thread: it binds each line to a node and seq, counts what fails there, and
// hands the rest to the worker that owns the node.
class TemplateVerifier::Impl {
 public:
  explicit Impl(const FleetCheckSettings& settings)
      : settings_(settings),
        template_(*settings.recordTemplate),
        started_(std::chrono::steady_clock::now()) {
    assert(settings.recordTemplate && settings.seed);
    const std::uint64_t nodes = std::uint64_t{settings.lastNode} - settings.firstNode + 1;
    unsigned threads = settings.threads;
    // With no thread count given, a default is chosen from the hardware, at least 1.
    if (threads == 0)
      threads = defaultFleetWorkers(settings, std::max(1U, std::thread::hardware_concurrency()));
    // Capped at the node count so every worker owns a node. Example: 3 nodes and 8 threads give 3
    // workers, each with a third of the hand-off bytes.
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, nodes));
    workers_.reserve(threads);
    for (unsigned w = 0; w < threads; ++w)
      workers_.push_back(std::make_unique<TemplateWorker>(settings_, threads,
                                                          FleetVerifier::kHandOffBytes / threads));
  }
  ~Impl() {
    if (!finished_) finish();
  }

  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival) {
    // Every message, retained ones included, takes the next index, so first differences can be
    // ordered across workers.
    const std::uint64_t index = nextIndex_++;
    LiveCounts::bump(front_.received);
    // Every line counts toward its place, including oversized and refused ones.
    const std::uint64_t place = place_++;
    // Records are counted by second: live by arrival, in a capture by the record's own instant.
    // Otherwise the previous record's second is kept.
    if (settings_.live) {
      second_ = unixSecond(arrival);
    } else if (template_.carriesInstant() && line.size() <= FleetVerifier::kMaxMessage) {
      // Floors negative instants. For example, -1 ms falls in second -1 and -1001 ms in second -2.
      if (auto ms = template_.epochMsOf(line)) second_ = *ms >= 0 ? *ms / 1000 : (*ms - 999) / 1000;
    }
    ++frontSeries_.at(second_).received;
    // Oversized lines are still counted as received in their second before they are refused.
    if (line.size() > FleetVerifier::kMaxMessage)
      return frontCorrupt(
          index, origin,
          std::to_string(line.size()) + " bytes, longer than any record of the template can be");
    const std::uint64_t nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    std::uint32_t node = 0;
    std::uint64_t seq = kSeqByArrival;
    // Live, the topic decides the node. A different node named in the line is misrouted only when
    // it belongs to the fleet; a named node outside the fleet is ignored.
    if (settings_.live && !origin.topic.empty()) {
      const std::optional<std::uint32_t> own =
          settings_.recordTopic ? settings_.recordTopic->nodeOf(origin.topic, settings_.topicPrefix)
                                : std::nullopt;
      if (!own) return misrouted(index, origin, "not a topic the template writes");
      node = *own;
      if (template_.carriesNode()) {
        const std::optional<std::uint32_t> named = template_.nodeOf(line);
        if (named && *named != node && inFleet(*named))
          return misrouted(index, origin, nodeName(*named) + " on the topic of " + nodeName(node));
      }
    } else if (template_.carriesNode()) {
      const std::optional<std::uint32_t> named = template_.nodeOf(line);
      if (!named) return frontCorrupt(index, origin, "its node cannot be read");
      node = *named;
    } else {
      // The feed's standard output: round 0 of every node in node order, then round 1, ...
      node = static_cast<std::uint32_t>(settings_.firstNode + place % nodes);
      seq = place / nodes;
    }
    if (!inFleet(node))
      return frontCorrupt(index, origin,
                          "node " + nodeName(node) + " is not one of the fleet's " +
                              nodeName(settings_.firstNode) + "-" + nodeName(settings_.lastNode));
    // A carried seq overrides both the place and the search by arrival. Refusing 2^62 and above
    // keeps it from ever equalling kSeqByArrival.
    if (template_.carriesSeq()) {
      const std::optional<std::uint64_t> own = template_.seqOf(line);
      if (!own || *own >= kMaxSeq)
        return frontCorrupt(index, origin, nodeName(node) + ": its seq cannot be read");
      seq = *own;
    }
    // One message is reused for every line, and push() is handed it by reference.
    scratch_.kind = FleetMessage::Kind::kRecord;
    scratch_.node = node;
    scratch_.seq = seq;
    scratch_.fleetSeed = *settings_.seed;
    scratch_.index = index;
    scratch_.subscription = origin.subscription;
    scratch_.line = origin.line;
    scratch_.topic.assign(origin.topic);
    scratch_.bytes.assign(line);
    scratch_.arrival = arrival;
    scratch_.second = second_;
    workerOf(node).push(scratch_);
    releaseLarge(scratch_.bytes);
  }

  // A retained message counts toward neither received nor its second; it only takes an index and
  // may become the first retained one shown.
  void retained(const Origin& origin) {
    const std::uint64_t index = nextIndex_++;
    LiveCounts::bump(front_.retained);
    frontFirstRetained_.offer(index, origin.line, origin.topic,
                              "retained at the broker: it is no delivery of this run");
  }

  // Always false without a count. Otherwise true once the workers' complete counts reach nodes ×
  // count.
  bool complete() const {
    if (!settings_.count) return false;
    std::uint64_t have = 0;
    for (const auto& w : workers_) have += LiveCounts::get(w->counts().complete);
    const std::uint64_t nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    return have >= nodes * *settings_.count;
  }

  ProgressCounts progress(LatencyHistogram* into) {
    ProgressCounts p;
    p.live = settings_.live;
    front_.addTo(p);
    LatencyHistogram recent;
    // Each worker's recent latencies are drained, so `into` gets only the samples since the last
    // call.
    for (auto& w : workers_) {
      w->counts().addTo(p);
      w->takeRecent(recent);
    }
    setRecentLatency(p, recent);
    if (into != nullptr) into->merge(recent);
    return p;
  }

  FleetSummary finish() {
    finished_ = true;
    // Every worker is joined before any of its counts or losses are read.
    for (auto& w : workers_) w->finish();
    FleetSummary s;
    s.nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    FirstDifference record = frontFirst_;
    // The front never finds a record stale, so only the workers' stale differences count.
    FirstDifference stale;
    FirstDifference misroutedFirst = frontFirstMisrouted_;
    front_.addTo(s);
    for (auto& w : workers_) {
      w->counts().addTo(s);
      record.take(w->firstCorrupt());
      stale.take(w->firstStale());
      misroutedFirst.take(w->firstMisrouted());
    }
    // The loop ends by a break at lastNode, so the counter never wraps when lastNode is the
    // largest uint32.
    for (std::uint32_t node = settings_.firstNode;; ++node) {
      std::uint64_t expected = 0;
      FleetSummary::NodeLoss loss = workerOf(node).loss(node, expected);
      s.expected += expected;
      if (loss.missing > 0) {
        s.missing += loss.missing;
        s.losses.push_back(std::move(loss));
      }
      if (node == settings_.lastNode) break;
    }
    setRunFigures(workers_, frontSeries_, settings_.latency, s);
    s.firstCorrupt = std::move(record.difference);
    s.firstRetained = frontFirstRetained_.difference;
    s.firstStale = std::move(stale.difference);
    s.firstMisrouted = std::move(misroutedFirst.difference);
    s.seed = settings_.seed;
    s.seedGiven = true;
    s.live = settings_.live;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return s;
  }

 private:
  bool inFleet(std::uint32_t node) const {
    return node >= settings_.firstNode && node <= settings_.lastNode;
  }
  static std::int64_t unixSecond(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Round robin over workers, matching TemplateWorker::slotOf. Example: first node 1 and 3 workers
  // send node 7 to worker 0.
  TemplateWorker& workerOf(std::uint32_t node) {
    return *workers_[(node - settings_.firstNode) % workers_.size()];
  }
  // Failures found before a worker sees the record count here and in the front's own series.
  void frontCorrupt(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.corrupt);
    ++frontSeries_.at(second_).corrupt;
    frontFirst_.offer(index, origin.line, origin.topic, std::move(text));
  }
  void misrouted(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.misrouted);
    frontFirstMisrouted_.offer(index, origin.line, origin.topic, std::move(text));
  }

  const FleetCheckSettings settings_;
  const templates::RecordTemplate& template_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<std::unique_ptr<TemplateWorker>> workers_;
  std::uint64_t nextIndex_ = 0;
  std::uint64_t place_ = 0;  // records taken so far: a capture's place of the next
  FleetMessage scratch_;
  LiveCounts front_;
  RunSeriesCollector frontSeries_;
  std::int64_t second_ = 0;
  FirstDifference frontFirst_;
  FirstDifference frontFirstRetained_;
  FirstDifference frontFirstMisrouted_;
  bool finished_ = false;
};

// Each public call forwards to the Impl, which owns the workers and their threads.
TemplateVerifier::TemplateVerifier(const FleetCheckSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}
TemplateVerifier::~TemplateVerifier() = default;
void TemplateVerifier::record(std::string_view line, const Origin& origin,
                              std::chrono::system_clock::time_point arrival) {
  impl_->record(line, origin, arrival);
}
void TemplateVerifier::retained(const Origin& origin) { impl_->retained(origin); }
bool TemplateVerifier::complete() const { return impl_->complete(); }
ProgressCounts TemplateVerifier::progress(LatencyHistogram* recent) {
  return impl_->progress(recent);
}
FleetSummary TemplateVerifier::finish() { return impl_->finish(); }

}  // namespace sensornet::check::internal
