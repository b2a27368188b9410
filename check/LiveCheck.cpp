// SPDX-License-Identifier: MIT
#include "check/LiveCheck.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "check/Diagnostic.h"
#include "check/FleetReport.h"
#include "check/FleetVerifier.h"
#include "check/MqttSubscription.h"
#include "check/ReportOption.h"
#include "check/ResultFile.h"
#include "check/Thresholds.h"
#include "cli/Program.h"
#include "cli/StopSignals.h"
#include "metrics/CheckMetrics.h"
#include "metrics/MetricsServer.h"
#include "mqtt/PasswordSource.h"
#include "src/Fleet.h"
#include "src/StandardOutput.h"

namespace sensornet::check {
namespace {

using Steady = std::chrono::steady_clock;

// After the records of the whole count have come, the workers may still be verifying the last
// ones: completion is looked at again after 1 ms, doubling up to this, until it holds or the
// run ends otherwise. Only at the end of a run, so no cost while messages flow.
constexpr auto kLongestRecheck = std::chrono::milliseconds(250);
// Once every record has come, the notifications of their matching data sets still on their way
// (the feed publishes each after its record; a loaded broker may deliver it seconds later) are
// waited for as long as messages come, until none came for kAwaitQuiet (or --idle-timeout).
// The count of them changes as the workers verify, not at an arrival: looked at this often.
constexpr auto kAwaitQuiet = std::chrono::seconds(5);
constexpr auto kAwaitRecheck = std::chrono::milliseconds(10);
// After the completion (every record and every notification due): how long no message must
// come before the run ends (a duplicate may trail), and the longest wait for that.
constexpr auto kSettle = std::chrono::milliseconds(250);
constexpr auto kSettleBound = std::chrono::seconds(2);
// Under the real clock a record stamped more than this before the checker's start (or --since)
// is not of this run: room for the clocks of two machines a little apart.
constexpr auto kStartSlack = std::chrono::seconds(5);
// With --count and neither --idle-timeout nor --duration the check ends once no message came for
// kDefaultIdlePeriods periods (at least kDefaultIdleLeast) after the last data set was due, or,
// when none came at all, kDefaultFirstWait (or that idle time, when longer) after its start.
constexpr std::uint64_t kDefaultIdlePeriods = 10;
constexpr auto kDefaultIdleLeast = std::chrono::seconds(10);
constexpr auto kDefaultFirstWait = std::chrono::seconds(60);

// A descriptor closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::int64_t steadyNs(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the receiving thread shares with the waiting one.
struct Arrivals {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::int64_t> lastNs{0};   // steady clock of the last message
  std::atomic<std::int64_t> firstNs{0};  // and of the first (0: none yet)
  // The waiting thread asks to be woken (through `wake`) once `messages` reaches `target`.
  std::atomic<bool> armed{false};
  std::uint64_t target = std::numeric_limits<std::uint64_t>::max();
  int wake = -1;  // an eventfd
  // The lowest QoS a record came at (3: none yet): the contract the verdict holds the run to.
  std::atomic<int> lowestQos{3};
};

}  // namespace

int runLiveCheck(const CheckOptions& options) {
  const LiveOptions& live = options.live;
  const auto checkerStart = std::chrono::system_clock::now();
  FleetCheckSettings fleet = options.fleet;
  fleet.live = true;
  fleet.topicPrefix = live.mqtt.topicPrefix;
  // --topic: records on the topics of its shape (the built-in P/Nj/data otherwise).
  if (live.mqtt.recordTopic.text() != templates::kDefaultTopic)
    fleet.recordTopic = live.mqtt.recordTopic;
  if (live.subscribeAll)
    for (std::size_t k = 0; k < live.subscriptions(); ++k)
      fleet.addresses.push_back(live.mqtt.brokerName(k));
  if (fleet.clock == fleet::Clock::kReal) {
    fleet.notBefore = live.since ? *live.since : checkerStart.time_since_epoch() - kStartSlack;
    fleet.stampedBeforeArrival = true;
  }
  // A payload of any size is read whole by the client and freed after its handler: allocations
  // from this size on are mapped and unmapped at once, so that a flood of large ones does not
  // stay resident in the heap (glibc would raise its threshold up to 32 MiB after the first).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const Descriptor wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd.get() < 0) {
    writeDiagnostic(std::string("error: ") + std::strerror(errno));
    return 1;
  }
  std::optional<std::string> password;
  if (std::string error; !mqtt::loadPassword(live.mqtt, password, error)) {
    writeDiagnostic("error: " + error);
    return 1;
  }

  // The first signal ends the wait below through the eventfd (an eventfd write is safe from any
  // thread); the second cuts the unsubscribe short (cli/StopSignals.h).
  cli::SignalStop signals;
  const std::stop_callback knock(signals.stopSource().get_token(), [fd = wakeFd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  });

  Arrivals arrivals;
  arrivals.wake = wakeFd.get();
  const std::uint64_t nodes = std::uint64_t{fleet.lastNode} - fleet.firstNode + 1;
  // No fewer records than nodes * count through each subscription can complete the run (a
  // duplicate may make up for none).
  const std::uint64_t paths = live.subscriptions();
  if (fleet.count && *fleet.count <= std::numeric_limits<std::uint64_t>::max() / nodes / paths)
    arrivals.target = nodes * *fleet.count * paths;

  // Made before the subscription: a path that cannot be written ends the run at once.
  ReportOption report;
  if (!report.open(options)) return 2;
  // Bound before the subscription, so that a refused bind ends the run before anything is
  // counted.
  std::shared_ptr<metrics::CheckMetrics> exposed;
  if (options.metrics.enabled()) exposed = std::make_shared<metrics::CheckMetrics>(fleet.latency);
  bool failed = false;
  const std::unique_ptr<metrics::MetricsServer> server =
      metrics::serveMetrics(options.metrics, exposed, writeDiagnostic, failed);
  if (failed) return 1;

  FleetVerifier verifier(fleet);
  // With several subscriptions their threads take turns as the verifier's receiving thread.
  std::mutex receiving;
  const bool several = paths > 1;
  // The handler runs on the subscription's thread: the receiving thread of the verifier.
  const auto handlerOf = [&verifier, &arrivals, &receiving, several](std::uint32_t k) {
    return [&verifier, &arrivals, &receiving, several, k](
               std::string_view topic, std::string_view payload,
               std::chrono::system_clock::time_point arrival, bool retained, int qos) {
      std::unique_lock<std::mutex> turn(receiving, std::defer_lock);
      if (several) turn.lock();
      const Origin origin{0, topic, k};
      if (retained) {
        verifier.retained(origin);
      } else if (fleet::isNotificationTopic(topic)) {
        verifier.notification(topic, payload, origin, arrival);
      } else {
        verifier.record(payload, origin, arrival);
        // Only the receiving thread writes it: a plain compare before the rare store.
        if (qos < arrivals.lowestQos.load(std::memory_order_relaxed))
          arrivals.lowestQos.store(qos, std::memory_order_relaxed);
      }
      const std::uint64_t n = arrivals.messages.fetch_add(1, std::memory_order_relaxed) + 1;
      const std::int64_t now = steadyNs(Steady::now());
      if (n == 1) arrivals.firstNs.store(now, std::memory_order_relaxed);
      arrivals.lastNs.store(now, std::memory_order_relaxed);
      if (n >= arrivals.target && arrivals.armed.exchange(false)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(arrivals.wake, &one, sizeof one);
      }
    };
  };
  // Destroyed (stopped) before the verifier and what the handlers reach.
  std::vector<std::unique_ptr<MqttSubscription>> subscriptions;
  const std::string subscribed =
      "subscribed to " + live.mqtt.recordTopic.filter(live.mqtt.topicPrefix) + " and " +
      fleet::notificationFilter(live.mqtt.topicPrefix) + " at the broker ";
  const std::string qosShown = " (QoS " + std::to_string(live.mqtt.qos) + ")";
  const auto subscribedLine = [&subscribed, &qosShown](const MqttSubscription& subscription) {
    std::string line = subscribed;
    line += subscription.brokerName();
    line += qosShown;
    return line;
  };
  const std::size_t addresses = live.mqtt.brokerCount();
  // Each start wipes the password it is given: a copy of it each, the original after them all.
  const auto startOne = [&password](MqttSubscription& subscription) {
    std::optional<std::string> copy = password;
    return subscription.start(copy);
  };
  const auto wipePassword = [&password] {
    if (password) explicit_bzero(password->data(), password->size());
    password.reset();
  };
  if (live.subscribeAll) {
    for (std::size_t k = 0; k < addresses; ++k) {
      mqtt::MqttSettings own = live.mqtt;
      if (live.session.empty()) own.clientId = live.clientIdOf(k, live.mqtt.defaultClientId());
      const std::string session = live.session.empty() ? "" : live.clientIdOf(k, live.session);
      auto subscription = std::make_unique<MqttSubscription>(
          own, k, /*failover=*/false, session, handlerOf(static_cast<std::uint32_t>(k)));
      if (auto error = startOne(*subscription)) {
        wipePassword();
        writeDiagnostic("error: " + *error);
        return 1;
      }
      writeDiagnostic(subscribedLine(*subscription));
      subscriptions.push_back(std::move(subscription));
    }
  } else {
    // Through the first address that answers, in the order of the list.
    for (std::size_t i = 0; i < addresses && subscriptions.empty(); ++i) {
      auto subscription = std::make_unique<MqttSubscription>(live.mqtt, i, /*failover=*/true,
                                                             live.session, handlerOf(0));
      if (auto error = startOne(*subscription)) {
        if (addresses == 1) {
          wipePassword();
          writeDiagnostic("error: " + *error);
          return 1;
        }
        writeDiagnostic(*error + (i + 1 < addresses
                                      ? "; trying the next address " + live.mqtt.brokerName(i + 1)
                                      : std::string()));
        continue;
      }
      writeDiagnostic(subscribedLine(*subscription));
      subscriptions.push_back(std::move(subscription));
    }
    if (subscriptions.empty()) {
      wipePassword();
      writeDiagnostic("error: cannot subscribe through any address of the list: " +
                      live.mqtt.brokerNames());
      return 1;
    }
  }
  wipePassword();

  const bool progress = options.progress || ::isatty(2) == 1;
  // The metrics take the same snapshot a second as the line, from one call of progress(): its
  // latencies "since the previous call" serve both.
  const bool ticking = progress || exposed != nullptr;
  const Steady::time_point start = Steady::now();
  const auto seconds = [](std::uint64_t s) { return std::chrono::seconds(s); };
  const std::optional<Steady::time_point> durationEnd =
      live.durationSeconds ? std::optional(start + seconds(*live.durationSeconds)) : std::nullopt;
  Steady::time_point nextProgress = start + std::chrono::seconds(1);
  Steady::time_point lastProgress = start;
  std::uint64_t lastReceived = 0;
  std::optional<Steady::time_point> recheck;
  Steady::duration recheckDelay = std::chrono::milliseconds(1);
  std::string end;  // why the run ended, when not by completion
  std::optional<std::string> failure;

  // The default end: with a count, no --idle-timeout and no --duration.
  const bool defaultEnd = fleet.count && !live.idleTimeoutSeconds && !live.durationSeconds;
  const auto periods = [&fleet](std::uint64_t n) {
    const double us = static_cast<double>(fleet.periodUs) * static_cast<double>(n);
    return std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(us, 1e17)));  // about 3,000 years: never reached
  };
  const auto defaultIdle =
      std::max<Steady::duration>(kDefaultIdleLeast, periods(kDefaultIdlePeriods));
  const Steady::duration awaitQuiet = live.idleTimeoutSeconds
                                          ? Steady::duration(seconds(*live.idleTimeoutSeconds))
                                          : Steady::duration(kAwaitQuiet);
  bool recordsDone = false;  // every record of the count has come and is verified
  std::optional<Steady::time_point> completedAt;
  std::optional<Steady::time_point> settleEnd;
  const auto lastArrival = [&arrivals, start] {
    return std::max(start, Steady::time_point(std::chrono::nanoseconds(
                               arrivals.lastNs.load(std::memory_order_relaxed))));
  };
  for (;;) {
    for (const auto& subscription : subscriptions)
      if (!failure) failure = subscription->failure();
    if (failure) break;
    const Steady::time_point now = Steady::now();
    std::optional<Steady::time_point> awaitEnd;
    std::optional<Steady::time_point> awaitRecheck;
    if (fleet.count && (recordsDone || verifier.complete())) {
      recordsDone = true;
      // The notifications follow their records: those still due are waited for while messages
      // come. None still due stays so (every seq has its record: no new one can be owed).
      if (!completedAt) {
        if (const std::uint64_t due = verifier.notificationsAwaited(); due > 0) {
          awaitEnd = lastArrival() + awaitQuiet;
          if (now >= *awaitEnd) {
            end = std::to_string(due) + (due == 1 ? " notification was" : " notifications were") +
                  " still due when no message came for " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(awaitQuiet).count()) +
                  " s after every record had come";
            break;
          }
          awaitRecheck = now + kAwaitRecheck;
        } else {
          completedAt = now;
        }
      }
      // A duplicate may trail the last message: the run ends once no message came for kSettle,
      // at most kSettleBound after the completion.
      if (completedAt) {
        settleEnd = std::min(lastArrival() + kSettle, *completedAt + kSettleBound);
        if (now >= *settleEnd) break;
      }
    }
    if (durationEnd && now >= *durationEnd) {
      end = "--duration " + std::to_string(*live.durationSeconds) + " s has passed";
      break;
    }
    std::optional<Steady::time_point> idleEnd;
    if (live.idleTimeoutSeconds) {
      idleEnd = lastArrival() + seconds(*live.idleTimeoutSeconds);
      if (now >= *idleEnd) {
        end =
            "no message came for --idle-timeout " + std::to_string(*live.idleTimeoutSeconds) + " s";
        break;
      }
    }
    std::optional<Steady::time_point> defaultIdleEnd;
    if (defaultEnd) {
      // A node's last data set is due at most count periods after the first record came (that
      // record is of seq 0 or later).
      const std::int64_t first = arrivals.firstNs.load(std::memory_order_relaxed);
      const Steady::duration wait =
          first != 0 ? defaultIdle : std::max<Steady::duration>(kDefaultFirstWait, defaultIdle);
      Steady::time_point due = lastArrival();
      if (first != 0)
        due = std::max(due,
                       Steady::time_point(std::chrono::nanoseconds(first)) + periods(*fleet.count));
      defaultIdleEnd = due + wait;
      if (now >= *defaultIdleEnd) {
        const std::string s =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        end = (first != 0 ? "no message came for " + s + " s after the last data set was due"
                          : "no message came within " + s + " s") +
              " (the default end with --count; give --idle-timeout or --duration for another)";
        break;
      }
    }
    if (ticking && now >= nextProgress) {
      LatencyHistogram recent;
      const ProgressCounts p = verifier.progress(exposed ? &recent : nullptr);
      if (exposed) exposed->update(metrics::sampleOf(p), recent);
      const double elapsed = std::chrono::duration<double>(now - lastProgress).count();
      const double rate = static_cast<double>(p.received - lastReceived) / elapsed;
      // A text line on a terminal is rewritten in place; a JSON line never is.
      if (progress)
        cli::writeProgressLine(options.progressJson ? fleetProgressJson(p, rate, fleet.latency)
                                                    : fleetProgressLine(p, rate, fleet.latency),
                               !options.progressJson && ::isatty(2) == 1);
      lastProgress = now;
      lastReceived = p.received;
      nextProgress = std::max(nextProgress + std::chrono::seconds(1), now);
    }
    if (recordsDone) {
      recheck.reset();
    } else if (recheck && now >= *recheck) {
      recheckDelay = std::min<Steady::duration>(recheckDelay * 2, kLongestRecheck);
      recheck = now + recheckDelay;
    }
    // Arms the wake first, then looks: a message that reaches the target in between is seen.
    arrivals.armed.store(true);
    if (!recordsDone && !recheck &&
        arrivals.messages.load(std::memory_order_relaxed) >= arrivals.target)
      recheck = now + recheckDelay;
    Steady::time_point deadline = Steady::time_point::max();
    for (const auto& t : {durationEnd, idleEnd, defaultIdleEnd,
                          ticking ? std::optional(nextProgress) : std::nullopt, recheck, settleEnd,
                          awaitEnd, awaitRecheck})
      if (t) deadline = std::min(deadline, *t);
    int timeoutMs = -1;
    if (deadline != Steady::time_point::max()) {
      // Rounded up, so the wait never ends just before its deadline and spins.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd wake = {wakeFd.get(), POLLIN, 0};
    if (::poll(&wake, 1, timeoutMs) < 0 && errno != EINTR) {
      writeDiagnostic(std::string("error: waiting: ") + std::strerror(errno));
      failure = std::string("the wait failed");
      break;
    }
    if ((wake.revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd.get(), &count, sizeof count);
    }
    if (const std::optional<int> signal = cli::stopSignal()) {
      end = cli::stopSignalName(*signal) + " came";
      break;
    }
  }

  // Said before the unsubscribe and the count of what is missing, which may take a while.
  if (!end.empty()) writeDiagnostic("the live check ended: " + end);
  for (const auto& subscription : subscriptions) subscription->stop(signals.secondSignal());
  // The replays that count missing notifications (minutes at a million nodes) end with the
  // grace of a signal, whenever it comes, or at a second one, as the unsubscribe does: the
  // summary still comes, with a lower bound, and fails the run below.
  FleetSummary summary = verifier.finish(signals.graceOver());
  std::optional<std::string> cut;
  if (summary.notificationsCutAt) {
    const std::string where = "after node " + fleet::nodeName(*summary.notificationsCutAt) + ": " +
                              std::to_string(summary.notifications.missing) + " is a lower bound";
    const std::string count = " cut the count of missing notifications short ";
    if (const std::optional<int> second = cli::secondStopSignal())
      cut = "a second " + cli::stopSignalName(*second) + count + where;
    else
      cut = cli::stopSignalName(cli::stopSignal().value_or(SIGTERM)) + count +
            std::to_string(cli::SignalStop::kGrace.count()) + " ms after it came, " + where;
  }
  // Judged by the lowest QoS a record came at (a run with none: the subscription's).
  const int lowest = arrivals.lowestQos.load(std::memory_order_relaxed);
  const int qos = lowest <= 2 ? lowest : live.mqtt.qos;
  const int verdict = judge(summary, options.thresholds, fleet.strict, qos);
  std::optional<std::string> resultError;
  // A result with a count cut short would let a merge pass on it: none is written.
  if (!options.result.empty() && !cut)
    resultError = writeResultFile(options.result, shardResult(fleet, summary, qos));
  writeStandardOutput(options.json ? fleetSummaryJson(summary) + "\n"
                                   : fleetSummaryText(summary, fleet.strict));
  // A result that could not be written is the worst status (2); a failed subscription or a run
  // without any record fails (1) whatever the verdict of the counts.
  int status = verdict;
  if (resultError) {
    writeDiagnostic("error: " + *resultError);
    status = 2;
  }
  if (cut) {
    writeDiagnostic("error: " + *cut +
                    (options.result.empty()
                         ? std::string()
                         : "; the result " + options.result + " is not written"));
    status = std::max(status, 1);
  }
  if (failure) {
    writeDiagnostic("error: " + *failure);
    status = std::max(status, 1);
  } else if (summary.received == 0) {
    // No record proves nothing: an empty run is no success.
    writeDiagnostic(
        "error: no record came from the broker " +
        (live.subscribeAll ? live.mqtt.brokerNames() : subscriptions.front()->brokerName()));
    status = std::max(status, 1);
  } else {
    // Nor of one address of --subscribe-all (judge() failed the verdict for it).
    for (const FleetSummary::Address& a : summary.addresses)
      if (a.received == 0) writeDiagnostic("error: no record came through the address " + a.name);
  }
  status = report.commit(summary, options, status);
  if (server) {
    // The summary's own counts, and the latencies verified since the last tick (the workers
    // have ended, so that none is left out), until a scrape has read them.
    LatencyHistogram recent;
    verifier.progress(&recent);
    exposed->update(metrics::sampleOf(summary), recent);
    server->linger(std::chrono::seconds(options.metrics.lingerSeconds));
  }
  return status;
}

}  // namespace sensornet::check
