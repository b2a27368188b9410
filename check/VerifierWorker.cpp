// SPDX-License-Identifier: MIT
#include "check/VerifierWorker.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "check/CheckResult.h"
#include "check/NodeReplay.h"
#include "check/SeqBits.h"
#include "check/StampGaps.h"
#include "check/StampParser.h"
#include "check/StampRule.h"
#include "src/DateTime.h"
#include "src/Fleet.h"
#include "src/JsonLines.h"

namespace sensornet::check::internal {

void LiveCounts::addTo(ProgressCounts& p) const {
  p.received += get(received);
  p.verified += get(verified);
  p.duplicates += get(duplicates);
  p.outOfOrder += get(outOfOrder);
  p.corrupt += get(corrupt) + get(notificationsCorrupt);
  p.missing += get(gaps);
  p.retained += get(retained);
  p.stale += get(stale);
  p.misrouted += get(misrouted);
  p.notificationsReceived += get(notificationsReceived);
  p.notificationsCorrupt += get(notificationsCorrupt);
  p.notificationsUnexpected += get(notificationsUnexpected);
  p.notReplayed += get(notReplayed);
}

void LiveCounts::addTo(FleetSummary& s) const {
  s.received += get(received);
  s.verified += get(verified);
  s.duplicates += get(duplicates);
  s.outOfOrder += get(outOfOrder);
  s.corrupt += get(corrupt);
  s.notifications.received += get(notificationsReceived);
  s.notifications.unexpected += get(notificationsUnexpected);
  s.notifications.corrupt += get(notificationsCorrupt);
  s.retained += get(retained);
  s.stale += get(stale);
  s.misrouted += get(misrouted);
  s.notReplayed += get(notReplayed);
  s.copies += get(copies);
}

void setRecentLatency(ProgressCounts& p, const LatencyHistogram& recent) {
  if (recent.count() == 0) return;
  p.p50Ms = static_cast<double>(recent.quantile(0.5)) / 1000;
  p.p99Ms = static_cast<double>(recent.quantile(0.99)) / 1000;
}

namespace {

// Bytes shown before the first differing one, as the single-stream checker shows them.
constexpr std::size_t kContext = 60;
// The missing seqs of a node the summary names.
constexpr std::size_t kShownMissing = 5;
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

using fleet::Head;
using fleet::nodeName;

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

// "N17", written into `name` (the worker's steady state allocates nothing for it).
std::string_view writtenName(char (&name)[11], std::uint32_t node) {
  return {name, static_cast<std::size_t>(fleet::writeNodeName(name, node) - name)};
}

}  // namespace

void FirstDifference::offer(std::uint64_t at, std::uint64_t line, std::string_view topic,
                            std::string text) {
  if (difference && at >= index) return;
  index = at;
  difference = FleetSummary::Difference{KeptOrigin{line, std::string(topic)}, std::move(text)};
}

void FirstDifference::take(const FirstDifference& other) {
  if (other.difference)
    offer(other.index, other.difference->origin.line, other.difference->origin.topic,
          other.difference->text);
}

void releaseLarge(std::string& text) {
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

// What a worker keeps of one node.
struct VerifierWorker::NodeState {
  NodeState(std::uint32_t node, std::uint32_t seed, const StampRule& rule)
      : node(node), replay(seed), stamps(rule) {}

  std::uint32_t node;
  NodeReplay replay;  // its data sets from its own seed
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
  SeqBits notified;
  // With several subscriptions: the seqs received through each, and how many.
  std::vector<SeqBits> through;
  std::vector<std::uint64_t> throughDistinct;
  // The notification of the generation last rendered, so that one arriving just after its
  // record needs no replay.
  bool haveLast = false;
  std::uint64_t lastSeq = 0;
  bool lastMatches = false;
  std::string lastNotification;
};

VerifierWorker::VerifierWorker(const FleetCheckSettings& settings, unsigned workers,
                               std::size_t handOffBytes)
    : settings_(settings),
      workers_(workers),
      queue_(kHandOffMessages, handOffBytes, kGather),
      completeThrough_(settings.subscriptions() > 1 ? settings.subscriptions() : 0),
      nodes_((std::uint64_t{settings.lastNode} - settings.firstNode) / workers + 1),
      thread_([this] { run(); }) {
  assert(workers >= 1);
}

VerifierWorker::~VerifierWorker() {
  if (thread_.joinable()) finish();
}

void VerifierWorker::push(FleetMessage& message) {
  assert(thread_.joinable() && message.kind != FleetMessage::Kind::kEnd);
  queue_.push(message);
}

void VerifierWorker::finish() {
  assert(thread_.joinable());
  FleetMessage end;
  end.kind = FleetMessage::Kind::kEnd;
  queue_.push(end);
  thread_.join();
}

std::uint64_t VerifierWorker::completeThrough(std::size_t k) const {
  return completeThrough_.empty() ? LiveCounts::get(counts_.complete)
                                  : LiveCounts::get(completeThrough_[k]);
}

void VerifierWorker::takeRecent(LatencyHistogram& into) {
  const std::lock_guard lock(recentMutex_);
  into.merge(recent_);
  recent_.clear();
}

std::size_t VerifierWorker::slotOf(std::uint32_t node) const {
  return (node - settings_.firstNode) / workers_;
}

VerifierWorker::NodeState* VerifierWorker::find(std::uint32_t node) {
  return nodes_[slotOf(node)].get();
}

VerifierWorker::NodeState& VerifierWorker::state(std::uint32_t node, std::uint32_t fleetSeed) {
  auto& slot = nodes_[slotOf(node)];
  if (!slot) {
    const FleetCheckSettings& s = settings_;
    // Node j's delay within each period, as the feed spreads the nodes: over the whole fleet's
    // range, so that a shard checks a node as a checker of any other split would.
    const fleet::NodeRange spread =
        s.shard ? s.shard->fleet : fleet::NodeRange{s.firstNode, s.lastNode};
    const std::uint64_t offsetUs =
        fleet::nodeOffsetUs(node, spread.first, spread.last - spread.first + 1, s.periodUs);
    // Under the real clock only the order of a node's stamps is proven: the feed waits for
    // a broker that is slow to acknowledge, so a genuine data set may be stamped late by any
    // amount, and one after it on time again.
    const bool real = s.clock == fleet::Clock::kReal;
    slot = std::make_unique<NodeState>(node, fleet::nodeSeed(fleetSeed, node),
                                       StampRule(s.clock, real ? 0 : s.periodUs, offsetUs));
    if (s.subscriptions() > 1) {
      slot->through.resize(s.subscriptions());
      slot->throughDistinct.resize(s.subscriptions());
    }
  }
  return *slot;
}

VerifierWorker::Loss VerifierWorker::loss(std::uint32_t node,
                                          std::optional<std::uint32_t> fleetSeed,
                                          bool notifications, const std::stop_token& cut) {
  assert(!thread_.joinable() && (node - settings_.firstNode) / workers_ < nodes_.size());
  NodeState* state = find(node);
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // one past the last seq that counts
  if (settings_.count) {
    end = *settings_.count;
  } else if (state != nullptr && state->any) {
    first = state->lowest;
    end = state->highest + 1;
  }
  Loss loss;
  loss.records.node = node;
  // Every seq a node has marked lies within [first, end).
  loss.records.missing = end - first - (state != nullptr ? state->distinct : 0);
  loss.expected = end - first;
  loss.lostThrough.resize(settings_.subscriptions() > 1 ? settings_.subscriptions() : 0);
  if (state != nullptr)
    for (std::size_t k = 0; k < state->throughDistinct.size(); ++k)
      loss.lostThrough[k] = state->distinct - state->throughDistinct[k];
  const std::uint64_t shown = std::min<std::uint64_t>(kShownMissing, loss.records.missing);
  loss.records.firstSeqs.reserve(shown);
  for (std::uint64_t seq = first; loss.records.firstSeqs.size() < shown; ++seq) {
    seq = state != nullptr ? state->seen.nextClear(seq) : seq;
    loss.records.firstSeqs.push_back(seq);
  }
  if (!notifications || end <= first) return loss;
  const auto countOn = [&](NodeReplay& replay) {
    loss.cut = !replay.advance(end, settings_.criteria, data_, cut);
    const std::uint64_t replayed = std::min(end, replay.next());
    for (std::uint64_t seq = first; seq < replayed; ++seq)
      if (replay.matched(seq) && (state == nullptr || !state->notified.test(seq)))
        ++loss.notificationsMissing;
  };
  if (state != nullptr) {
    countOn(state->replay);
  } else if (!fleetSeed) {
    return loss;
  } else if (cut.stop_requested()) {
    // Not even seeded: after a cut the rest of the nodes must take microseconds in all.
    loss.cut = true;
  } else {
    // A node never heard from has every notification of the range missing: counted on a replay
    // that is not kept, since a million such nodes would otherwise keep 2.5 GB of engines. Made
    // only here: the engine of one is 2.5 KB to clear, the most of a pass over a million nodes.
    NodeReplay unheard(fleet::nodeSeed(*fleetSeed, node));
    countOn(unheard);
  }
  return loss;
}

void VerifierWorker::run() {
  std::vector<FleetMessage> batch(queue_.batchSize());
  for (;;) {
    const std::size_t n = queue_.popBatch(batch);
    for (std::size_t i = 0; i < n; ++i) {
      FleetMessage& message = batch[i];
      if (message.kind == FleetMessage::Kind::kEnd) return;
      NodeState& node = state(message.node, message.fleetSeed);
      if (message.kind == FleetMessage::Kind::kRecord) {
        checkRecord(node, message);
      } else {
        checkNotification(node, message);
      }
      releaseLarge(message.bytes);
    }
  }
}

void VerifierWorker::generate(NodeState& node, std::uint64_t seq, DateTime::ClockReading reading) {
  match_ = node.replay.generate(seq, reading, settings_.criteria, data_);
  // The notification this data set must have, for one that comes later.
  node.haveLast = true;
  node.lastSeq = seq;
  node.lastMatches = match_.has_value();
  node.lastNotification.clear();
  if (match_) {
    char name[11];
    appendJsonNotification(node.lastNotification, writtenName(name, node.node), seq,
                           settings_.subscriber, settings_.criteria, *match_);
  }
}

void VerifierWorker::corrupt(const FleetMessage& message, std::string text) {
  LiveCounts::bump(counts_.corrupt);
  ++series_.at(message.second).corrupt;
  firstCorrupt_.offer(
      message.index, message.line, message.topic,
      nodeName(message.node) + " seq " + std::to_string(message.seq) + ": " + std::move(text));
}

void VerifierWorker::checkRecord(NodeState& node, const FleetMessage& message) {
  const FleetCheckSettings& s = settings_;
  const std::string_view text = message.bytes;
  const std::uint64_t seq = message.seq;
  // The head as the receiving thread read it: well formed.
  Head head;
  head.seed = message.seed;
  head.time = text.substr(message.timeAt, message.timeSize);
  const StampReading time = parseIso8601Stamp(head.time);
  // A record stamped before the run is of another run (a stale session queue, a replay):
  // neither verified nor received for its seq.
  if (time.ok && s.notBefore && time.reading < *s.notBefore) {
    LiveCounts::bump(counts_.stale);
    firstStale_.offer(message.index, message.line, message.topic,
                      nodeName(message.node) + " seq " + std::to_string(seq) +
                          ": stamped before the run's start " + shownInstant(*s.notBefore) +
                          ": got " + quoted(head.time));
    return;
  }
  if (s.count && seq >= *s.count)
    return corrupt(message, "seq is at or beyond the count " + std::to_string(*s.count));
  if (auto why = node.replay.whyNotReplayed(seq, s.maxSeqAhead, s.maxReplay)) {
    LiveCounts::bump(counts_.notReplayed);
    return corrupt(message, *why);
  }
  // Where it stands among the node's records: a repeat, late, or new.
  const bool inOrder = !node.any || seq >= node.highest;
  RunSeriesCollector::Second& second = series_.at(message.second);
  // With several subscriptions, the first of a seq through this one: a copy when another
  // brought it before, never a duplicate.
  const bool firstThrough = !node.through.empty() && !node.through[message.subscription].test(seq);
  const bool fresh = !node.seen.test(seq);  // the first record of its seq
  if (firstThrough) {
    node.through[message.subscription].set(seq);
    ++node.throughDistinct[message.subscription];
    if (s.count) LiveCounts::bump(completeThrough_[message.subscription]);
  }
  if (node.seen.test(seq)) {
    if (firstThrough) {
      LiveCounts::bump(counts_.copies);
    } else {
      LiveCounts::bump(counts_.duplicates);
      ++second.duplicates;
    }
  } else {
    if (!inOrder) {
      LiveCounts::bump(counts_.outOfOrder);
      ++second.outOfOrder;
    }
    takeFirstOfSeq(node, seq, s.count.has_value(), counts_, second);
  }
  if (head.seed != node.replay.seed())
    return corrupt(message, "seed " + std::to_string(head.seed) + " is not the node's seed " +
                                std::to_string(node.replay.seed()) + " (fleet seed " +
                                std::to_string(message.fleetSeed) + ")");
  if (!time.ok)
    return corrupt(message, "malformed record start (" + std::string(time.reason) + "): got " +
                                quoted(head.time));
  if (s.stampedBeforeArrival &&
      time.reading > message.arrival.time_since_epoch() + FleetCheckSettings::kArrivalSlack)
    return corrupt(message, "time stamp more than " +
                                std::to_string(FleetCheckSettings::kArrivalSlack.count()) +
                                " s after its arrival " +
                                shownInstant(message.arrival.time_since_epoch()) + ": got " +
                                quoted(head.time));
  const bool real = s.clock == fleet::Clock::kReal;
  // Above every verified record of the node, or among them.
  const bool above = !node.accepted || seq > node.acceptedSeq;
  // A later data set of a node is never stamped before an earlier one (the virtual clock's
  // rule below adds the exact stamp).
  if (above && node.accepted && time.reading < node.lastReading)
    return corrupt(message, "time before the node's previous record's: got " + quoted(head.time));
  const std::optional<StampGaps::Bounds> late = above || !real ? std::nullopt : node.gaps.find(seq);
  if (late) {
    if (late->low && time.reading < *late->low)
      return corrupt(message, "time before that of the node's record below it, " +
                                  shownInstant(*late->low) + ": got " + quoted(head.time));
    if (time.reading > late->high)
      return corrupt(message, "time after that of the node's record above it, " +
                                  shownInstant(late->high) + ": got " + quoted(head.time));
  }
  // The clock's own rule: under the virtual clock the exact stamp of the seq; under the real
  // clock (no period: only the order is proven) that a repeat of the node's last verified
  // record carries its stamp.
  if (auto why = node.stamps.check(message.fleetSeed, seq, time.reading, StampRule::Form::kIso8601))
    return corrupt(message, *why + ": got " + quoted(head.time));
  generate(node, seq, time.reading);
  char name[11];
  const std::string_view expected =
      writeJsonRecord(expected_, seq, node.replay.seed(), writtenName(name, message.node), data_,
                      s.subscriber, s.criteria, match_);
  if (text != expected) return corrupt(message, shownDifference(expected, text));
  LiveCounts::bump(counts_.verified);
  if (fresh && match_ && !node.notified.test(seq)) LiveCounts::bump(counts_.notificationsOwed);
  if (above) {
    if (real)
      node.gaps.opened(node.accepted
                           ? std::optional(StampGaps::Verified{node.acceptedSeq, node.lastReading})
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
                          message.arrival - std::chrono::system_clock::time_point(time.reading))
                          .count();
    // A clock behind the sender's gives a negative latency: shown as 0.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, late));
    total_.add(us);
    RunSeriesCollector::addLatency(series_.at(message.second), us);
    const std::lock_guard lock(recentMutex_);
    recent_.add(us);
  }
}

void VerifierWorker::checkNotification(NodeState& node, const FleetMessage& message) {
  const FleetCheckSettings& s = settings_;
  const std::uint64_t seq = message.seq;
  const auto bad = [&](std::string text) {
    LiveCounts::bump(counts_.notificationsCorrupt);
    ++series_.at(message.second).corrupt;
    firstCorruptNotification_.offer(
        message.index, message.line, message.topic,
        nodeName(message.node) + " seq " + std::to_string(seq) + ": " + std::move(text));
  };
  if (s.count && seq >= *s.count)
    return bad("seq is at or beyond the count " + std::to_string(*s.count));
  if (auto why = node.replay.whyNotReplayed(seq, s.maxSeqAhead, s.maxReplay)) {
    LiveCounts::bump(counts_.notReplayed);
    return bad(*why);
  }
  if (!node.haveLast || node.lastSeq != seq) generate(node, seq, DateTime::ClockReading{});
  if (!node.lastMatches) {
    LiveCounts::bump(counts_.notificationsUnexpected);
    return;
  }
  if (message.bytes != node.lastNotification)
    return bad(shownDifference(node.lastNotification, message.bytes));
  // After its record (a corrupt one too: then a paid without an owed, which only ends the wait
  // of a run that fails anyway sooner).
  if (!node.notified.test(seq) && node.seen.test(seq))
    counts_.notificationsPaid.fetch_add(1, std::memory_order_release);
  node.notified.set(seq);
}

}  // namespace sensornet::check::internal
