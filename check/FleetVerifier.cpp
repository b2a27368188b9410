// SPDX-License-Identifier: MIT
#include "check/FleetVerifier.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <thread>
#include <utility>

#include "check/CheckResult.h"
#include "check/HandOff.h"
#include "check/LatencyHistogram.h"
#include "check/RunSeriesCollector.h"
#include "check/StampParser.h"
#include "check/TemplateVerifier.h"
#include "check/VerifierWorker.h"
#include "src/Fleet.h"

namespace sensornet::check {

std::string KeptOrigin::shown() const {
  if (line > 0 || topic.empty()) return "line " + std::to_string(line);
  return "topic " + quoted(topic);
}

int FleetSummary::exitCode(bool strict) const {
  // Nothing received proves nothing: an empty capture or subscription is no success.
  const bool failed = received == 0 || missing > 0 || corrupt > 0 || retained > 0 || stale > 0 ||
                      misrouted > 0 || notifications.missing > 0 || notifications.unexpected > 0 ||
                      notifications.corrupt > 0 || (strict && (duplicates > 0 || outOfOrder > 0)) ||
                      std::any_of(addresses.begin(), addresses.end(),
                                  [](const Address& a) { return a.received == 0; });
  return failed ? 1 : 0;
}

unsigned defaultFleetWorkers(const FleetCheckSettings& settings, unsigned cores) {
  if (!settings.live || settings.periodUs == 0) return cores;
  const std::uint64_t nodes = std::uint64_t{settings.lastNode} - settings.firstNode + 1;
  // Each node sends a record every periodUs: nodes * 10^6 / periodUs a second, rounded up.
  const std::uint64_t perSecond = (nodes * 1000000 + settings.periodUs - 1) / settings.periodUs;
  const std::uint64_t wanted = (perSecond + kLiveRecordsPerWorker - 1) / kLiveRecordsPerWorker;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, cores));
}

namespace {

// Notifications held while no record has yet given the fleet's seed, and their bytes in all (a
// genuine notification is about 150 bytes).
constexpr std::size_t kMaxPending = 1024;
constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

using fleet::Head;
using fleet::nodeName;
using fleet::readNotificationHead;
using fleet::readRecordHead;
using internal::FirstDifference;
using internal::LiveCounts;
using internal::releaseLarge;
using internal::RunSeriesCollector;
using internal::setRecentLatency;
using internal::setRunFigures;
using internal::VerifierWorker;
using Item = FleetMessage;

}  // namespace

class FleetVerifier::Impl {
 public:
  explicit Impl(const FleetCheckSettings& settings)
      : settings_(settings),
        started_(std::chrono::steady_clock::now()),
        receivedThrough_(settings.addresses.size() > 1 ? settings.addresses.size() : 0) {
    const std::uint64_t nodes = std::uint64_t{settings.lastNode} - settings.firstNode + 1;
    unsigned threads = settings.threads;
    if (threads == 0)
      threads = defaultFleetWorkers(settings, std::max(1U, std::thread::hardware_concurrency()));
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, nodes));
    workers_.reserve(threads);
    for (unsigned w = 0; w < threads; ++w)
      workers_.push_back(
          std::make_unique<VerifierWorker>(settings_, threads, kHandOffBytes / threads));
    if (settings.seed) fleetSeed_ = *settings.seed;
  }

  ~Impl() {
    if (!finished_) finish({});
  }

  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival) {
    if (ofAnotherPart(line, origin)) return;
    const std::uint64_t index = nextIndex_++;
    // Counted as it arrives, so that a progress line shows what came in so far.
    LiveCounts::bump(front_.received);
    if (!receivedThrough_.empty()) LiveCounts::bump(receivedThrough_[origin.subscription]);
    second_ = settings_.live ? unixSecond(arrival) : stampSecond_;
    if (line.size() > kMaxMessage) {
      ++frontSeries_.at(second_).received;
      frontCorrupt(index, origin, tooLong(line.size()));
      return;
    }
    const Head head = readRecordHead(line);
    if (!settings_.live && head.problem.empty()) second_ = stampSecond(head.time);
    ++frontSeries_.at(second_).received;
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
        workerOf(item.node).push(item);
      }
      pending_.clear();
      pendingBytes_ = 0;
    }
    send(Item::Kind::kRecord, head, index, origin, line, arrival);
  }

  void notification(std::string_view topic, std::string_view payload, const Origin& origin,
                    std::chrono::system_clock::time_point arrival) {
    if (settings_.shard && payload.size() <= kMaxMessage && (topic.empty() || topicIsOurs(topic))) {
      const Head head = readNotificationHead(payload);
      if (head.problem.empty() && ofAnotherPart(head.node)) return;
    }
    const std::uint64_t index = nextIndex_++;
    LiveCounts::bump(front_.notificationsReceived);
    // A notification has no stamp: in a capture, that of the record before it.
    second_ = settings_.live ? unixSecond(arrival) : stampSecond_;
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
    for (const auto& w : workers_) have += LiveCounts::get(w->counts().complete);
    const std::uint64_t nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    if (have < nodes * *settings_.count) return false;
    // Through each subscription as well: a member behind the others is waited for.
    for (std::size_t k = 0; k < receivedThrough_.size(); ++k) {
      std::uint64_t through = 0;
      for (const auto& w : workers_) through += w->completeThrough(k);
      if (through < nodes * *settings_.count) return false;
    }
    return true;
  }

  std::uint64_t notificationsAwaited() const {
    std::uint64_t owed = 0;
    std::uint64_t paid = 0;
    for (const auto& w : workers_) {
      // Paid first: every paid one seen has its owed one seen too.
      paid += w->counts().notificationsPaid.load(std::memory_order_acquire);
      owed += LiveCounts::get(w->counts().notificationsOwed);
    }
    return owed > paid ? owed - paid : 0;
  }

  ProgressCounts progress(LatencyHistogram* into) {
    ProgressCounts p;
    p.live = settings_.live;
    front_.addTo(p);
    LatencyHistogram recent;
    for (auto& w : workers_) {
      w->counts().addTo(p);
      w->takeRecent(recent);
    }
    setRecentLatency(p, recent);
    if (into != nullptr) into->merge(recent);
    return p;
  }

  FleetSummary finish(const std::stop_token& cut) {
    finished_ = true;
    for (Item& item : pending_) {
      second_ = item.second;
      frontCorruptNotification(item.index, Origin{item.line, item.topic}, noSeedYet());
    }
    pending_.clear();
    for (auto& w : workers_) w->finish();

    FleetSummary s;
    s.nodes = std::uint64_t{settings_.lastNode} - settings_.firstNode + 1;
    FirstDifference record = frontFirst_;
    FirstDifference notification = frontFirstNotification_;
    FirstDifference stale;
    front_.addTo(s);
    for (auto& w : workers_) {
      w->counts().addTo(s);
      record.take(w->firstCorrupt());
      notification.take(w->firstCorruptNotification());
      stale.take(w->firstStale());
    }
    // The missing records and notifications, node by node in order.
    const bool notifications = settings_.notifications || s.notifications.received > 0;
    for (std::size_t k = 0; k < receivedThrough_.size(); ++k)
      s.addresses.push_back(
          {settings_.addresses[k], LiveCounts::get(receivedThrough_[k]), /*lost=*/0});
    for (std::uint32_t node = settings_.firstNode;; ++node) {
      VerifierWorker::Loss loss = workerOf(node).loss(node, fleetSeed_, notifications, cut);
      if (loss.cut && !s.notificationsCutAt) s.notificationsCutAt = node;
      s.notifications.missing += loss.notificationsMissing;
      s.expected += loss.expected;
      for (std::size_t k = 0; k < loss.lostThrough.size(); ++k)
        s.addresses[k].lost += loss.lostThrough[k];
      if (loss.records.missing > 0) {
        s.missing += loss.records.missing;
        s.losses.push_back(std::move(loss.records));
      }
      if (node == settings_.lastNode) break;
    }
    setRunFigures(workers_, frontSeries_, settings_.latency, s);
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
  bool inFleet(std::uint32_t node) const {
    return node >= settings_.firstNode && node <= settings_.lastNode;
  }
  // Under --shard: whether `node` is one of the whole fleet's that another part checks. Its
  // messages are that part's to count, so they are neither counted nor checked here; a node
  // outside the whole fleet stays corrupt everywhere.
  bool ofAnotherPart(std::uint32_t node) const {
    return settings_.shard && !inFleet(node) && node >= settings_.shard->fleet.first &&
           node <= settings_.shard->fleet.last;
  }
  // A record belongs to the node of its topic, live (so that a record on another part's topic
  // is that part's to call misrouted, and never counted twice), else to the node it names.
  bool ofAnotherPart(std::string_view line, const Origin& origin) {
    if (!settings_.shard || line.size() > kMaxMessage) return false;
    if (settings_.live && !origin.topic.empty()) {
      const std::optional<std::uint32_t> node = topicNode(origin.topic);
      return node && ofAnotherPart(*node);
    }
    const Head head = readRecordHead(line);
    return head.problem.empty() && ofAnotherPart(head.node);
  }
  // The j of P/Nj/data, written as a node's name writes it; none for another topic.
  std::optional<std::uint32_t> topicNode(std::string_view topic) {
    if (settings_.recordTopic) return settings_.recordTopic->nodeOf(topic, settings_.topicPrefix);
    const std::string_view end = "/data";
    const std::size_t start = settings_.topicPrefix.size() + 2;  // "P/N"
    if (topic.size() <= start + end.size() || !topic.starts_with(settings_.topicPrefix) ||
        !topic.ends_with(end) || topic.substr(settings_.topicPrefix.size(), 2) != "/N")
      return std::nullopt;
    const std::string_view digits = topic.substr(start, topic.size() - start - end.size());
    std::uint32_t node = 0;
    const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), node);
    if (error != std::errc() || at != digits.data() + digits.size() || node == 0)
      return std::nullopt;
    // Only the name a node writes: "N07" is no node's topic.
    if (!isRecordTopic(topic, node)) return std::nullopt;
    return node;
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
    if (settings_.recordTopic) return settings_.recordTopic->topic(settings_.topicPrefix, node);
    return fleet::recordTopic(settings_.topicPrefix, node);
  }
  // P/Nj/data, j exactly as the node's name writes it (into a scratch string of the receiving
  // thread, so that the steady state allocates nothing here).
  bool isRecordTopic(std::string_view topic, std::uint32_t node) {
    if (settings_.recordTopic) {
      settings_.recordTopic->write(topic_, settings_.topicPrefix, node);
    } else {
      fleet::writeRecordTopic(topic_, settings_.topicPrefix, node);
    }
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

  static std::int64_t unixSecond(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // The second of a record's stamp; the previous record's when it cannot be read. The text up to
  // the seconds and the offset after the fraction are all that name the second: the parse runs
  // only when they differ from the previous stamp's (a few times a second of the fleet).
  std::int64_t stampSecond(std::string_view time) {
    constexpr std::size_t kUpToSeconds = 19;  // yyyy-mm-ddThh:mm:ss
    constexpr std::size_t kOffset = 6;        // +hh:mm
    if (time.size() >= kUpToSeconds + kOffset) {
      const std::string_view key = time.substr(0, kUpToSeconds);
      const std::string_view offset = time.substr(time.size() - kOffset);
      if (stampKnown_ && key == std::string_view(stampKey_.data(), kUpToSeconds) &&
          offset == std::string_view(stampKey_.data() + kUpToSeconds, kOffset))
        return stampSecond_;
      const StampReading reading = parseIso8601Stamp(time);
      if (!reading.ok) return stampSecond_;
      std::copy(key.begin(), key.end(), stampKey_.begin());
      std::copy(offset.begin(), offset.end(), stampKey_.begin() + kUpToSeconds);
      stampKnown_ = true;
      stampSecond_ = std::chrono::floor<std::chrono::seconds>(reading.reading).count();
    }
    return stampSecond_;
  }

  VerifierWorker& workerOf(std::uint32_t node) {
    return *workers_[(node - settings_.firstNode) % workers_.size()];
  }

  void fill(Item& item, Item::Kind kind, const Head& head, std::uint64_t index,
            const Origin& origin, std::string_view bytes,
            std::chrono::system_clock::time_point arrival) const {
    item.kind = kind;
    item.node = head.node;
    item.seq = head.seq;
    item.fleetSeed = fleetSeed_.value_or(0);
    item.index = index;
    item.subscription = origin.subscription;
    item.line = origin.line;
    item.topic.assign(origin.topic);
    item.bytes.assign(bytes);
    item.arrival = arrival;
    item.second = second_;
    if (kind == Item::Kind::kRecord) item.keepHead(head, bytes);
  }

  void send(Item::Kind kind, const Head& head, std::uint64_t index, const Origin& origin,
            std::string_view bytes, std::chrono::system_clock::time_point arrival) {
    fill(scratch_, kind, head, index, origin, bytes, arrival);
    workerOf(head.node).push(scratch_);
    releaseLarge(scratch_.bytes);
  }

  void frontCorrupt(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.corrupt);
    ++frontSeries_.at(second_).corrupt;
    frontFirst_.offer(index, origin.line, origin.topic, std::move(text));
  }
  void frontCorruptNotification(std::uint64_t index, const Origin& origin, std::string text) {
    LiveCounts::bump(front_.notificationsCorrupt);
    ++frontSeries_.at(second_).corrupt;
    frontFirstNotification_.offer(index, origin.line, origin.topic, std::move(text));
  }

  const FleetCheckSettings settings_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<std::unique_ptr<VerifierWorker>> workers_;
  // Written by the receiving thread before the first item that needs it is handed on (the
  // hand-off's lock orders it before the worker's read).
  std::optional<std::uint32_t> fleetSeed_;
  std::uint64_t nextIndex_ = 0;
  Item scratch_;
  std::string topic_;  // isRecordTopic's
  std::vector<Item> pending_;
  std::size_t pendingBytes_ = 0;
  LiveCounts front_;  // what the receiving thread counts itself
  // With several subscriptions: the records received through each.
  std::vector<std::atomic<std::uint64_t>> receivedThrough_;
  RunSeriesCollector frontSeries_;
  std::int64_t second_ = 0;  // of the message in hand
  // A capture's: the second of the last readable stamp, and the text that named it.
  std::int64_t stampSecond_ = 0;
  std::array<char, 25> stampKey_{};  // the text up to the seconds, then the offset
  bool stampKnown_ = false;
  FirstDifference frontFirst_;
  FirstDifference frontFirstNotification_;
  FirstDifference frontFirstRetained_;
  FirstDifference frontFirstMisrouted_;
  bool finished_ = false;
};

FleetVerifier::FleetVerifier(const FleetCheckSettings& settings) {
  if (settings.recordTemplate) {
    templated_ = std::make_unique<internal::TemplateVerifier>(settings);
  } else {
    impl_ = std::make_unique<Impl>(settings);
  }
}
FleetVerifier::~FleetVerifier() = default;

void FleetVerifier::record(std::string_view line, const Origin& origin,
                           std::chrono::system_clock::time_point arrival) {
  if (templated_) return templated_->record(line, origin, arrival);
  impl_->record(line, origin, arrival);
}
void FleetVerifier::notification(std::string_view topic, std::string_view payload,
                                 const Origin& origin,
                                 std::chrono::system_clock::time_point arrival) {
  // A template makes no notification: whatever came is a record of its topic.
  if (templated_) return templated_->record(payload, origin, arrival);
  impl_->notification(topic, payload, origin, arrival);
}
void FleetVerifier::retained(const Origin& origin) {
  if (templated_) return templated_->retained(origin);
  impl_->retained(origin);
}
bool FleetVerifier::complete() const {
  return templated_ ? templated_->complete() : impl_->complete();
}
std::uint64_t FleetVerifier::notificationsAwaited() const {
  // A templated fleet makes no notification to wait for.
  return templated_ ? 0 : impl_->notificationsAwaited();
}
ProgressCounts FleetVerifier::progress(LatencyHistogram* recent) {
  return templated_ ? templated_->progress(recent) : impl_->progress(recent);
}
FleetSummary FleetVerifier::finish(const std::stop_token& cut) {
  return templated_ ? templated_->finish() : impl_->finish(cut);
}

}  // namespace sensornet::check
