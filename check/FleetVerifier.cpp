// SPDX-License-Identifier: MIT
#include "check/FleetVerifier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "check/CheckResult.h"
#include "check/HandOff.h"
#include "check/LatencyHistogram.h"
#include "check/SeqBits.h"
#include "check/StampGaps.h"
#include "check/StampParser.h"
#include "check/StampRule.h"
#include "src/DateTime.h"
#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Notification.h"

namespace sensornet::check {

std::string KeptOrigin::shown() const {
  if (line > 0 || topic.empty()) return "line " + std::to_string(line);
  return "topic " + quoted(topic);
}

int FleetSummary::exitCode(bool strict) const {
  // Nothing received proves nothing: an empty capture or subscription is no success.
  const bool failed = received == 0 || missing > 0 || corrupt > 0 || retained > 0 || stale > 0 ||
                      misrouted > 0 || notifications.missing > 0 || notifications.unexpected > 0 ||
                      notifications.corrupt > 0 || (strict && (duplicates > 0 || outOfOrder > 0));
  return failed ? 1 : 0;
}

namespace {

// Bytes shown before the first differing one, as the single-stream checker shows them.
constexpr std::size_t kContext = 60;
// The missing seqs of a node the summary names.
constexpr std::size_t kShownMissing = 5;
// Records waiting in the hand-off to one worker: about 3 MB of 30 KB records.
constexpr std::size_t kQueueCapacity = 96;
// Notifications held while no record has yet given the fleet's seed, and their bytes in all (a
// genuine notification is about 150 bytes).
constexpr std::size_t kMaxPending = 1024;
constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;
// A message's strings keep their capacity in the hand-off's slots up to this (a genuine record is
// about 25 KB); a longer one gives its memory back once it has been checked.
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

void releaseLarge(std::string& text) {
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

using fleet::Head;
using fleet::nodeName;
using fleet::readNotificationHead;
using fleet::readRecordHead;

// The shown part of `text` from `at`: "..." first when it does not start at the text's start.
std::string from(std::string_view text, std::size_t at) {
  const std::size_t start = at > kContext ? at - kContext : 0;
  return (start > 0 ? "..." : "") + std::string(text.substr(start));
}

std::string shownDifference(std::string_view expected, std::string_view got) {
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
  return differenceText(from(expected, at), from(got, at));
}

// An instant as a record's time stamp shows it, quoted.
std::string shownInstant(DateTime::ClockReading t) {
  const DateTime stamp(std::chrono::floor<std::chrono::milliseconds>(t),
                       Notification::kTimeZoneHours);
  char text[DateTime::kIso8601Capacity];
  const char* end = stamp.writeIso8601(text, Notification::kTimeZoneHours);
  return quoted(std::string_view(text, static_cast<std::size_t>(end - text)));
}

using Item = FleetMessage;

// The first corrupt message a thread saw, with its arrival index.
struct FirstDifference {
  std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
  std::optional<FleetSummary::Difference> difference;

  void offer(std::uint64_t at, std::uint64_t line, std::string_view topic, std::string text) {
    if (difference && at >= index) return;
    index = at;
    difference = FleetSummary::Difference{KeptOrigin{line, std::string(topic)}, std::move(text)};
  }
  void take(const FirstDifference& other) {
    if (other.difference)
      offer(other.index, other.difference->origin.line, other.difference->origin.topic,
            other.difference->text);
  }
};

// The counts a progress line reads while the threads write them.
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

  static void bump(std::atomic<std::uint64_t>& a, std::uint64_t n = 1) {
    a.fetch_add(n, std::memory_order_relaxed);
  }
  static std::uint64_t get(const std::atomic<std::uint64_t>& a) {
    return a.load(std::memory_order_relaxed);
  }
};

// What a worker keeps of one node.
struct NodeState {
  NodeState(std::uint32_t node, std::uint32_t seed, const StampRule& rule)
      : node(node), seed(seed), head(seed), stamps(rule) {}

  std::uint32_t node;
  std::uint32_t seed;  // the node's own
  std::mt19937 head;   // at generation `next`
  std::uint64_t next = 0;
  struct Checkpoint {
    std::uint64_t seq;
    std::mt19937 engine;  // at generation seq
  };
  std::vector<Checkpoint> checkpoints;  // oldest first, at most kCheckpoints
  StampRule stamps;
  bool accepted = false;                 // a record in order was verified
  std::uint64_t acceptedSeq = 0;         // the highest seq of those
  DateTime::ClockReading lastReading{};  // its stamp
  // Under the real clock, the stamp bounds of the seqs below acceptedSeq that no verified record
  // has yet.
  StampGaps gaps;
  bool any = false;  // a record was received
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  std::uint64_t distinct = 0;
  SeqBits seen;
  SeqBits matched;  // of every generation below `next`
  SeqBits notified;
  // The notification of the generation last rendered, so that one arriving just after its
  // record needs no replay.
  bool haveLast = false;
  std::uint64_t lastSeq = 0;
  bool lastMatches = false;
  std::string lastNotification;
};

}  // namespace

class FleetVerifier::Impl {
 public:
  explicit Impl(const FleetCheckSettings& settings)
      : settings_(settings), started_(std::chrono::steady_clock::now()) {
    const std::uint64_t nodes = std::uint64_t{settings.lastNode} - settings.firstNode + 1;
    unsigned threads = settings.threads;
    if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, nodes));
    workerCount_ = threads;
    workers_.reserve(threads);
    for (unsigned w = 0; w < threads; ++w) workers_.push_back(std::make_unique<Worker>(*this));
    for (auto& w : workers_) w->start();
    if (settings.seed) fleetSeed_ = *settings.seed;
  }

  ~Impl() {
    if (!finished_) finish();
  }

  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival) {
    const std::uint64_t index = nextIndex_++;
    // Counted as it arrives, so that a progress line shows what came in so far.
    LiveCounts::bump(front_.received);
    if (line.size() > kMaxMessage) {
      frontCorrupt(index, origin, tooLong(line.size()));
      return;
    }
    const Head head = readRecordHead(line);
    if (!head.problem.empty()) {
      frontCorrupt(index, origin,
                   "malformed record start (" + std::string(head.problem) + "): got " +
                       quoted(line.substr(0, 200)));
      return;
    }
    if (settings_.live && !origin.topic.empty() && !isRecordTopic(origin.topic, head.node)) {
      LiveCounts::bump(front_.misrouted);
      frontFirstMisrouted_.offer(index, origin.line, origin.topic,
                                 nodeName(head.node) + " seq " + std::to_string(head.seq) +
                                     ": not on its node's topic " + quoted(recordTopic(head.node)));
      return;
    }
    if (!inFleet(head.node)) {
      frontCorrupt(index, origin, notInFleet(head.node));
      return;
    }
    if (!fleetSeed_) {
      fleetSeed_ = fleet::fleetSeed(head.seed, head.node);
      for (Item& item : pending_) {
        item.fleetSeed = *fleetSeed_;
        workerOf(item.node).queue.push(item);
      }
      pending_.clear();
      pendingBytes_ = 0;
    }
    send(Item::Kind::kRecord, head, index, origin, line, arrival);
  }

  void notification(std::string_view topic, std::string_view payload, const Origin& origin,
                    std::chrono::system_clock::time_point arrival) {
    const std::uint64_t index = nextIndex_++;
    LiveCounts::bump(front_.notificationsReceived);
    if (payload.size() > kMaxMessage) {
      frontCorruptNotification(index, origin, tooLong(payload.size()));
      return;
    }
    if (!topic.empty() && !topicIsOurs(topic)) {
      frontCorruptNotification(
          index, origin,
          "topic " + quoted(topic) + " is not of subscriber " + quoted(settings_.subscriber));
      return;
    }
    const Head head = readNotificationHead(payload);
    if (!head.problem.empty()) {
      frontCorruptNotification(index, origin,
                               "malformed notification start (" + std::string(head.problem) +
                                   "): got " + quoted(payload.substr(0, 200)));
      return;
    }
    if (!inFleet(head.node)) {
      frontCorruptNotification(index, origin, notInFleet(head.node));
      return;
    }
    if (!fleetSeed_) {
      if (pending_.size() >= kMaxPending || pendingBytes_ + payload.size() > kMaxPendingBytes) {
        frontCorruptNotification(index, origin, noSeedYet());
        return;
      }
      Item item;
      fill(item, Item::Kind::kNotification, head, index, origin, payload, arrival);
      pending_.push_back(std::move(item));
      pendingBytes_ += payload.size();
      return;
    }
    send(Item::Kind::kNotification, head, index, origin, payload, arrival);
  }

  void retained(const Origin& origin) {
    const std::uint64_t index = nextIndex_++;
    LiveCounts::bump(front_.retained);
    frontFirstRetained_.offer(index, origin.line, origin.topic,
                              "retained at the broker: it is no delivery of this run");
  }

  bool complete() const {
    if (!settings_.count) return false;
    std::uint64_t have = 0;
    for (const auto& w : workers_) have += LiveCounts::get(w->counts.complete);
    const std::uint64_t nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    return have >= nodes * *settings_.count;
  }

  ProgressCounts progress() {
    ProgressCounts p;
    p.live = settings_.live;
    const auto add = [&p](const LiveCounts& c) {
      p.received += LiveCounts::get(c.received);
      p.verified += LiveCounts::get(c.verified);
      p.duplicates += LiveCounts::get(c.duplicates);
      p.outOfOrder += LiveCounts::get(c.outOfOrder);
      p.corrupt += LiveCounts::get(c.corrupt) + LiveCounts::get(c.notificationsCorrupt);
      p.missing += LiveCounts::get(c.gaps);
      p.retained += LiveCounts::get(c.retained);
      p.stale += LiveCounts::get(c.stale);
      p.misrouted += LiveCounts::get(c.misrouted);
    };
    add(front_);
    LatencyHistogram recent;
    for (auto& w : workers_) {
      add(w->counts);
      const std::lock_guard lock(w->recentMutex);
      recent.merge(w->recent);
      w->recent.clear();
    }
    if (recent.count() > 0) {
      p.p50Ms = static_cast<double>(recent.quantile(0.5)) / 1000;
      p.p99Ms = static_cast<double>(recent.quantile(0.99)) / 1000;
    }
    return p;
  }

  FleetSummary finish() {
    finished_ = true;
    for (Item& item : pending_)
      frontCorruptNotification(item.index, Origin{item.line, item.topic}, noSeedYet());
    pending_.clear();
    for (auto& w : workers_) {
      Item end;
      end.kind = Item::Kind::kEnd;
      w->queue.push(end);
    }
    for (auto& w : workers_) w->thread.join();

    FleetSummary s;
    s.nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    FirstDifference record = frontFirst_;
    FirstDifference notification = frontFirstNotification_;
    FirstDifference stale;
    const auto addCounts = [&s](const LiveCounts& c) {
      s.received += LiveCounts::get(c.received);
      s.verified += LiveCounts::get(c.verified);
      s.duplicates += LiveCounts::get(c.duplicates);
      s.outOfOrder += LiveCounts::get(c.outOfOrder);
      s.corrupt += LiveCounts::get(c.corrupt);
      s.notifications.received += LiveCounts::get(c.notificationsReceived);
      s.notifications.unexpected += LiveCounts::get(c.notificationsUnexpected);
      s.notifications.corrupt += LiveCounts::get(c.notificationsCorrupt);
      s.retained += LiveCounts::get(c.retained);
      s.stale += LiveCounts::get(c.stale);
      s.misrouted += LiveCounts::get(c.misrouted);
      s.notReplayed += LiveCounts::get(c.notReplayed);
    };
    addCounts(front_);
    for (auto& w : workers_) {
      addCounts(w->counts);
      record.take(w->firstCorrupt);
      notification.take(w->firstCorruptNotification);
      stale.take(w->firstStale);
    }
    // The missing records and notifications, node by node in order.
    const bool notifications = settings_.notifications || s.notifications.received > 0;
    for (std::uint32_t node = settings_.firstNode;; ++node) {
      Worker& w = workerOf(node);
      NodeState* state = w.find(node);
      std::uint64_t first = 0;
      std::uint64_t end = 0;  // one past the last seq that counts
      if (settings_.count) {
        end = *settings_.count;
        if (state == nullptr && (end > 0 && notifications) && fleetSeed_)
          state = &w.state(node, *fleetSeed_);
      } else if (state != nullptr && state->any) {
        first = state->lowest;
        end = state->highest + 1;
      }
      FleetSummary::NodeLoss loss;
      loss.node = node;
      // Every seq a node has marked lies within [first, end).
      loss.missing = end - first - (state != nullptr ? state->distinct : 0);
      const std::uint64_t shown = std::min<std::uint64_t>(kShownMissing, loss.missing);
      for (std::uint64_t seq = first; loss.firstSeqs.size() < shown; ++seq) {
        seq = state != nullptr ? state->seen.nextClear(seq) : seq;
        loss.firstSeqs.push_back(seq);
      }
      if (notifications && state != nullptr && end > first) {
        w.advance(*state, end);
        for (std::uint64_t seq = first; seq < end; ++seq)
          if (state->matched.test(seq) && !state->notified.test(seq)) ++s.notifications.missing;
      }
      if (loss.missing > 0) {
        s.missing += loss.missing;
        s.losses.push_back(std::move(loss));
      }
      if (node == settings_.lastNode) break;
    }
    if (settings_.latency) {
      LatencyHistogram all;
      for (auto& w : workers_) all.merge(w->total);
      if (all.count() > 0) {
        const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000; };
        s.latency = LatencyFigures{ms(all.quantile(0.5)), ms(all.quantile(0.9)),
                                   ms(all.quantile(0.99)), ms(all.quantile(0.999)), ms(all.max())};
      }
    }
    s.firstCorrupt = std::move(record.difference);
    s.firstCorruptNotification = std::move(notification.difference);
    s.firstRetained = frontFirstRetained_.difference;
    s.firstStale = std::move(stale.difference);
    s.firstMisrouted = frontFirstMisrouted_.difference;
    s.seed = fleetSeed_;
    s.seedGiven = settings_.seed.has_value();
    s.live = settings_.live;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return s;
  }

 private:
  class Worker {
   public:
    explicit Worker(Impl& owner)
        : queue(kQueueCapacity, kHandOffBytes / owner.workers_count()),
          owner_(owner),
          nodes_((std::uint64_t{owner.settings_.lastNode} - owner.settings_.firstNode) /
                     owner.workers_count() +
                 1) {}

    void start() {
      thread = std::thread([this] { run(); });
    }

    NodeState* find(std::uint32_t node) { return nodes_[slotOf(node)].get(); }
    NodeState& state(std::uint32_t node, std::uint32_t fleetSeed) {
      auto& slot = nodes_[slotOf(node)];
      if (!slot) {
        const FleetCheckSettings& s = owner_.settings_;
        const std::uint32_t nodes = s.lastNode - s.firstNode + 1;
        // Node j's delay within each period, as the feed spreads the nodes.
        const std::uint64_t offsetUs = fleet::nodeOffsetUs(node, s.firstNode, nodes, s.periodUs);
        // Under the real clock only the order of a node's stamps is proven: the feed waits for
        // a broker that is slow to acknowledge, so a genuine data set may be stamped late by any
        // amount, and one after it on time again.
        const bool real = s.clock == fleet::Clock::kReal;
        slot = std::make_unique<NodeState>(node, fleet::nodeSeed(fleetSeed, node),
                                           StampRule(s.clock, real ? 0 : s.periodUs, offsetUs));
      }
      return *slot;
    }

    // Generates `node` up to (not including) generation `end` on its head engine, keeping the
    // match of each and a checkpoint every kCheckpointEvery.
    void advance(NodeState& node, std::uint64_t end) {
      while (node.next < end) generateNext(node, DateTime::ClockReading{});
    }

    HandOff queue;
    std::thread thread;
    LiveCounts counts;
    FirstDifference firstCorrupt;
    FirstDifference firstCorruptNotification;
    FirstDifference firstStale;
    LatencyHistogram total;
    std::mutex recentMutex;
    LatencyHistogram recent;  // since the last progress()

   private:
    std::size_t slotOf(std::uint32_t node) const {
      return (node - owner_.settings_.firstNode) / owner_.workers_count();
    }

    void run() {
      Item item;
      for (;;) {
        queue.pop(item);
        if (item.kind == Item::Kind::kEnd) return;
        NodeState& node = state(item.node, item.fleetSeed);
        if (item.kind == Item::Kind::kRecord) {
          checkRecord(node, item);
        } else {
          checkNotification(node, item);
        }
        releaseLarge(item.bytes);
      }
    }

    void generateNext(NodeState& node, DateTime::ClockReading reading) {
      if (node.next > 0 && node.next % kCheckpointEvery == 0) {
        if (node.checkpoints.size() == kCheckpoints)
          node.checkpoints.erase(node.checkpoints.begin());
        node.checkpoints.push_back({node.next, node.head});
      }
      data_.generate(node.head, reading);
      match_ = findMatch(owner_.settings_.criteria, data_);
      if (match_) node.matched.set(node.next);
      ++node.next;
    }

    // Generates data set `seq` of `node` into data_ and match_, stamped `reading`: on the head
    // engine when it is at or beyond the head, else from the nearest checkpoint or the seed.
    void generate(NodeState& node, std::uint64_t seq, DateTime::ClockReading reading) {
      if (seq >= node.next) {
        while (node.next < seq) generateNext(node, reading);
        generateNext(node, reading);
      } else {
        std::uint64_t at = 0;
        replay_.seed(node.seed);
        // The newest checkpoint at or below seq (they are kept oldest first).
        for (const NodeState::Checkpoint& checkpoint : node.checkpoints) {
          if (checkpoint.seq > seq) break;
          replay_ = checkpoint.engine;
          at = checkpoint.seq;
        }
        for (; at <= seq; ++at) data_.generate(replay_, reading);
        match_ = findMatch(owner_.settings_.criteria, data_);
      }
      // The notification this data set must have, for one that comes later.
      node.haveLast = true;
      node.lastSeq = seq;
      node.lastMatches = match_.has_value();
      node.lastNotification.clear();
      if (match_) {
        char name[11];
        const std::string_view shown(
            name, static_cast<std::size_t>(fleet::writeNodeName(name, node.node) - name));
        appendJsonNotification(node.lastNotification, shown, seq, owner_.settings_.subscriber,
                               owner_.settings_.criteria, *match_);
      }
    }

    void corrupt(const Item& item, std::string text) {
      LiveCounts::bump(counts.corrupt);
      firstCorrupt.offer(
          item.index, item.line, item.topic,
          nodeName(item.node) + " seq " + std::to_string(item.seq) + ": " + std::move(text));
    }

    // Why `seq` of `node` is not replayed for one message (it would take more data sets than a
    // message may ask for), or none.
    std::optional<std::string> beyondReplay(const NodeState& node, std::uint64_t seq) const {
      const FleetCheckSettings& s = owner_.settings_;
      if (node.next == 0) {
        if (seq <= s.maxSeqAhead) return std::nullopt;
        return "seq is more than " + std::to_string(s.maxSeqAhead) + " beyond the node's 0";
      }
      std::uint64_t from = node.next;
      if (seq < node.next) {
        from = 0;
        for (const NodeState::Checkpoint& checkpoint : node.checkpoints)
          if (checkpoint.seq <= seq) from = checkpoint.seq;
      }
      if (seq - from < s.maxReplay) return std::nullopt;
      return "not replayed: seq is " + std::to_string(seq - from + 1) +
             " data sets from the nearest point of replay (seq " + std::to_string(from) +
             "), more than the " + std::to_string(s.maxReplay) + " one message may ask for";
    }

    void checkRecord(NodeState& node, const Item& item) {
      const FleetCheckSettings& s = owner_.settings_;
      const std::string_view text = item.bytes;
      const std::uint64_t seq = item.seq;
      const Head head = readRecordHead(text);  // read once already: it is well formed
      const StampReading time = parseIso8601Stamp(head.time);
      // A record stamped before the run is of another run (a stale session queue, a replay):
      // neither verified nor received for its seq.
      if (time.ok && s.notBefore && time.reading < *s.notBefore) {
        LiveCounts::bump(counts.stale);
        firstStale.offer(item.index, item.line, item.topic,
                         nodeName(item.node) + " seq " + std::to_string(seq) +
                             ": stamped before the run's start " + shownInstant(*s.notBefore) +
                             ": got " + quoted(head.time));
        return;
      }
      if (s.count && seq >= *s.count)
        return corrupt(item, "seq is at or beyond the count " + std::to_string(*s.count));
      if (auto why = beyondReplay(node, seq)) {
        LiveCounts::bump(counts.notReplayed);
        return corrupt(item, *why);
      }
      // Where it stands among the node's records: a repeat, late, or new.
      const bool inOrder = !node.any || seq >= node.highest;
      const std::uint64_t gapsBefore = gaps(node);
      if (node.seen.test(seq)) {
        LiveCounts::bump(counts.duplicates);
      } else {
        if (!inOrder) LiveCounts::bump(counts.outOfOrder);
        node.seen.set(seq);
        ++node.distinct;
        if (s.count) LiveCounts::bump(counts.complete);
        if (!node.any || seq < node.lowest) node.lowest = seq;
        if (!node.any || seq > node.highest) node.highest = seq;
        node.any = true;
        const std::uint64_t gapsAfter = gaps(node);
        if (gapsAfter >= gapsBefore) {
          LiveCounts::bump(counts.gaps, gapsAfter - gapsBefore);
        } else {
          counts.gaps.fetch_sub(gapsBefore - gapsAfter, std::memory_order_relaxed);
        }
      }
      if (head.seed != node.seed)
        return corrupt(item, "seed " + std::to_string(head.seed) + " is not the node's seed " +
                                 std::to_string(node.seed) + " (fleet seed " +
                                 std::to_string(item.fleetSeed) + ")");
      if (!time.ok)
        return corrupt(item, "malformed record start (" + std::string(time.reason) + "): got " +
                                 quoted(head.time));
      if (s.stampedBeforeArrival &&
          time.reading > item.arrival.time_since_epoch() + FleetCheckSettings::kArrivalSlack)
        return corrupt(item, "time stamp more than " +
                                 std::to_string(FleetCheckSettings::kArrivalSlack.count()) +
                                 " s after its arrival " +
                                 shownInstant(item.arrival.time_since_epoch()) + ": got " +
                                 quoted(head.time));
      const bool real = s.clock == fleet::Clock::kReal;
      // Above every verified record of the node, or among them.
      const bool above = !node.accepted || seq > node.acceptedSeq;
      // A later data set of a node is never stamped before an earlier one (the virtual clock's
      // rule below adds the exact stamp).
      if (above && node.accepted && time.reading < node.lastReading)
        return corrupt(item, "time before the node's previous record's: got " + quoted(head.time));
      const std::optional<StampGaps::Bounds> late =
          above || !real ? std::nullopt : node.gaps.find(seq);
      if (late) {
        if (late->low && time.reading < *late->low)
          return corrupt(item, "time before that of the node's record below it, " +
                                   shownInstant(*late->low) + ": got " + quoted(head.time));
        if (time.reading > late->high)
          return corrupt(item, "time after that of the node's record above it, " +
                                   shownInstant(late->high) + ": got " + quoted(head.time));
      }
      // The clock's own rule: under the virtual clock the exact stamp of the seq; under the real
      // clock (no period: only the order is proven) that a repeat of the node's last verified
      // record carries its stamp.
      if (auto why =
              node.stamps.check(item.fleetSeed, seq, time.reading, StampRule::Form::kIso8601))
        return corrupt(item, *why + ": got " + quoted(head.time));
      generate(node, seq, time.reading);
      expected_.clear();
      char name[11];
      const std::string_view shown(
          name, static_cast<std::size_t>(fleet::writeNodeName(name, item.node) - name));
      appendJsonRecord(expected_, seq, node.seed, shown, data_, s.subscriber, s.criteria, match_);
      if (text != expected_) return corrupt(item, shownDifference(expected_, text));
      LiveCounts::bump(counts.verified);
      if (above) {
        if (real)
          node.gaps.opened(
              node.accepted ? std::optional(StampGaps::Verified{node.acceptedSeq, node.lastReading})
                            : std::nullopt,
              seq, time.reading);
        node.stamps.accept(seq, time.reading);
        node.accepted = true;
        node.acceptedSeq = seq;
        node.lastReading = time.reading;
      } else if (late) {
        node.gaps.filled(seq, time.reading);
      }
      if (s.latency) {
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                              item.arrival - std::chrono::system_clock::time_point(time.reading))
                              .count();
        // A clock behind the sender's gives a negative latency: shown as 0.
        const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, late));
        total.add(us);
        const std::lock_guard lock(recentMutex);
        recent.add(us);
      }
    }

    void checkNotification(NodeState& node, const Item& item) {
      const FleetCheckSettings& s = owner_.settings_;
      const std::uint64_t seq = item.seq;
      const auto bad = [&](std::string text) {
        LiveCounts::bump(counts.notificationsCorrupt);
        firstCorruptNotification.offer(
            item.index, item.line, item.topic,
            nodeName(item.node) + " seq " + std::to_string(seq) + ": " + std::move(text));
      };
      if (s.count && seq >= *s.count)
        return bad("seq is at or beyond the count " + std::to_string(*s.count));
      if (auto why = beyondReplay(node, seq)) {
        LiveCounts::bump(counts.notReplayed);
        return bad(*why);
      }
      if (!node.haveLast || node.lastSeq != seq) generate(node, seq, DateTime::ClockReading{});
      if (!node.lastMatches) {
        LiveCounts::bump(counts.notificationsUnexpected);
        return;
      }
      if (item.bytes != node.lastNotification)
        return bad(shownDifference(node.lastNotification, item.bytes));
      node.notified.set(seq);
    }

    std::uint64_t gaps(const NodeState& node) const {
      if (!node.any) return 0;
      const std::uint64_t low = owner_.settings_.count ? 0 : node.lowest;
      return node.highest - low + 1 - node.distinct;
    }

    Impl& owner_;
    std::vector<std::unique_ptr<NodeState>> nodes_;
    Notification data_;
    std::optional<Match> match_;
    std::mt19937 replay_;
    std::string expected_;
  };

  unsigned workers_count() const { return workerCount_; }

  bool inFleet(std::uint32_t node) const {
    return node >= settings_.firstNode && node <= settings_.lastNode;
  }
  std::string notInFleet(std::uint32_t node) const {
    return "node " + nodeName(node) + " is not one of the fleet's " +
           nodeName(settings_.firstNode) + "-" + nodeName(settings_.lastNode);
  }
  static std::string tooLong(std::size_t bytes) {
    return std::to_string(bytes) + " bytes, longer than any genuine one can be (" +
           std::to_string(kMaxMessage) + ")";
  }
  std::string recordTopic(std::uint32_t node) const {
    return fleet::recordTopic(settings_.topicPrefix, node);
  }
  // P/Nj/data, j exactly as the node's name writes it (into a scratch string of the receiving
  // thread, so that the steady state allocates nothing here).
  bool isRecordTopic(std::string_view topic, std::uint32_t node) {
    fleet::writeRecordTopic(topic_, settings_.topicPrefix, node);
    return topic == topic_;
  }
  static std::string noSeedYet() {
    return "no record gave the fleet's seed before it (give --seed)";
  }
  // P/<subscriber>/notification; any P when the prefix is not known.
  bool topicIsOurs(std::string_view topic) const {
    if (!fleet::isNotificationTopic(topic)) return false;
    topic.remove_suffix(fleet::kNotificationTopicEnd.size());
    if (!settings_.topicPrefix.empty())
      return topic.size() == settings_.topicPrefix.size() + 1 + settings_.subscriber.size() &&
             topic.starts_with(settings_.topicPrefix) &&
             topic[settings_.topicPrefix.size()] == '/' && topic.ends_with(settings_.subscriber);
    return topic.ends_with(settings_.subscriber) && topic.size() > settings_.subscriber.size() &&
           topic[topic.size() - settings_.subscriber.size() - 1] == '/';
  }

  Worker& workerOf(std::uint32_t node) {
    return *workers_[(node - settings_.firstNode) % workerCount_];
  }

  void fill(Item& item, Item::Kind kind, const Head& head, std::uint64_t index,
            const Origin& origin, std::string_view bytes,
            std::chrono::system_clock::time_point arrival) const {
    item.kind = kind;
    item.node = head.node;
    item.seq = head.seq;
    item.fleetSeed = fleetSeed_.value_or(0);
    item.index = index;
    item.line = origin.line;
    item.topic.assign(origin.topic);
    item.bytes.assign(bytes);
    item.arrival = arrival;
  }

  void send(Item::Kind kind, const Head& head, std::uint64_t index, const Origin& origin,
            std::string_view bytes, std::chrono::system_clock::time_point arrival) {
    fill(scratch_, kind, head, index, origin, bytes, arrival);
    workerOf(head.node).queue.push(scratch_);
    releaseLarge(scratch_.bytes);
  }

  void frontCorrupt(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.corrupt);
    frontFirst_.offer(index, origin.line, origin.topic, std::move(text));
  }
  void frontCorruptNotification(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.notificationsCorrupt);
    frontFirstNotification_.offer(index, origin.line, origin.topic, std::move(text));
  }

  const FleetCheckSettings settings_;
  const std::chrono::steady_clock::time_point started_;
  unsigned workerCount_ = 1;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Written by the receiving thread before the first item that needs it is handed on (the
  // hand-off's lock orders it before the worker's read).
  std::optional<std::uint32_t> fleetSeed_;
  std::uint64_t nextIndex_ = 0;
  Item scratch_;
  std::string topic_;  // isRecordTopic's
  std::vector<Item> pending_;
  std::size_t pendingBytes_ = 0;
  LiveCounts front_;  // what the receiving thread counts itself
  FirstDifference frontFirst_;
  FirstDifference frontFirstNotification_;
  FirstDifference frontFirstRetained_;
  FirstDifference frontFirstMisrouted_;
  bool finished_ = false;
};

FleetVerifier::FleetVerifier(const FleetCheckSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}
FleetVerifier::~FleetVerifier() = default;

void FleetVerifier::record(std::string_view line, const Origin& origin,
                           std::chrono::system_clock::time_point arrival) {
  impl_->record(line, origin, arrival);
}
void FleetVerifier::notification(std::string_view topic, std::string_view payload,
                                 const Origin& origin,
                                 std::chrono::system_clock::time_point arrival) {
  impl_->notification(topic, payload, origin, arrival);
}
void FleetVerifier::retained(const Origin& origin) { impl_->retained(origin); }
bool FleetVerifier::complete() const { return impl_->complete(); }
ProgressCounts FleetVerifier::progress() { return impl_->progress(); }
FleetSummary FleetVerifier::finish() { return impl_->finish(); }

}  // namespace sensornet::check
