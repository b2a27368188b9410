// SPDX-License-Identifier: MIT
// The built checker subscribed at a real broker (sensornet-check --mqtt) while the built feed
// publishes a fleet: through a relay that drops, duplicates, holds back and corrupts chosen
// messages, the counts are exactly what the relay did; a stalled broker shows in the latency; a
// persistent session keeps what came while the checker was away; a clustered NATS carries a fleet
// from one server to another whole, and so does a RabbitMQ node, which closes an MQTT 5 connection
// unanswered. The summaries are read back with nlohmann-json.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/CaseName.h"
#include "testing/CheckerReady.h"
#include "testing/FeedSummary.h"
#include "testing/JsonRecordCheck.h"
#include "testing/MosquittoBroker.h"
#include "testing/MqttPublish.h"
#include "testing/MqttRelay.h"
#include "testing/MqttSubscriber.h"
#include "testing/NatsCluster.h"
#include "testing/Process.h"
#include "testing/RabbitBroker.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = Json;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

constexpr std::uint32_t kNodes = 3;
constexpr std::uint64_t kCount = 20;
constexpr const char* kPeriod = "20";

// The feed's fleet of kNodes nodes, `count` data sets each, at `qos` to `prefix`.
std::vector<std::string> feedArguments(int port, const std::string& prefix,
                                       std::vector<std::string> more = {},
                                       std::uint64_t count = kCount,
                                       const std::string& period = kPeriod,
                                       const std::string& qos = "1") {
  std::vector<std::string> a = {SENSORNET_FEED_BINARY,
                                "--seed",
                                "1734400000",
                                "--nodes",
                                "3",
                                "--count",
                                std::to_string(count),
                                "--period",
                                period,
                                "--mqtt",
                                "127.0.0.1:" + std::to_string(port),
                                "--topic-prefix",
                                prefix,
                                "--qos",
                                qos};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The checker for that fleet, with --json and --progress.
std::vector<std::string> checkArguments(int port, const std::string& prefix,
                                        std::vector<std::string> more = {},
                                        std::uint64_t count = kCount,
                                        const std::string& period = kPeriod) {
  std::vector<std::string> a = {SENSORNET_CHECK_BINARY,
                                "--mqtt",
                                "127.0.0.1:" + std::to_string(port),
                                "--topic-prefix",
                                prefix,
                                "--nodes",
                                "3",
                                "--count",
                                std::to_string(count),
                                "--period",
                                period,
                                "--json",
                                "--progress"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

struct Expected {
  std::uint64_t received, verified, missing, duplicates, outOfOrder, corrupt;
  std::uint64_t notificationsMissing, notificationsCorrupt;
  int exit;
};

struct RelayCase {
  const char* name;
  std::vector<RelayRule> rules;
  std::vector<std::string> checkOptions;
  Expected expected;
  const char* said = "";  // on the checker's standard error, when not empty
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class LiveRelayTest : public ::testing::TestWithParam<RelayCase> {};

const RelayRule kDropN2s4{false, 2, 4, {}, RelayAction::kDrop, {}};
const RelayRule kDupN1s2{false, 1, 2, {}, RelayAction::kDuplicate, {}};
const RelayRule kHoldN3s5{false, 3, 5, {}, RelayAction::kHoldBack, {}};
const RelayRule kCorruptN1s7{false, 1, 7, {}, RelayAction::kCorrupt, {}};
const RelayRule kDropNotification0{true, 0, {}, 0, RelayAction::kDrop, {}};
const RelayRule kCorruptNotification1{true, 0, {}, 1, RelayAction::kCorrupt, {}};
const RelayRule kDupIndex10{false, 0, {}, 10, RelayAction::kDuplicate, {}};
constexpr std::uint64_t kAll = kNodes * kCount;
// Every notification of a node 1.5 s late: the last ones come long after the last record (a
// loaded broker's delay), and far beyond the 250 ms the end once waited after it.
RelayRule delayNotificationsOf(std::uint32_t node) {
  return {true, node, {}, {}, RelayAction::kDelay, {}, 1500ms};
}
const std::vector<RelayRule> kDelayAllNotifications = {
    delayNotificationsOf(1), delayNotificationsOf(2), delayNotificationsOf(3)};

const RelayCase kRelayCases[] = {
    {"nothing done", {}, {}, {kAll, kAll, 0, 0, 0, 0, 0, 0, 0}},
    {"a record dropped",
     {kDropN2s4},
     {"--idle-timeout", "2"},
     {kAll - 1, kAll - 1, 1, 0, 0, 0, 0, 0, 1}},
    // With --count a lost data set ends the check 10 s after the last one was due.
    {"a record dropped, the default end",
     {kDropN2s4},
     {},
     {kAll - 1, kAll - 1, 1, 0, 0, 0, 0, 0, 1},
     "the live check ended: no message came for 10 s after the last data set was due"},
    {"a record duplicated", {kDupN1s2}, {}, {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 0}},
    {"a record duplicated, --strict",
     {kDupN1s2},
     {"--strict"},
     {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 1}},
    {"the 11th record duplicated", {kDupIndex10}, {}, {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 0}},
    {"a record held back", {kHoldN3s5}, {}, {kAll, kAll, 0, 0, 1, 0, 0, 0, 0}},
    {"a record corrupted", {kCorruptN1s7}, {}, {kAll, kAll - 1, 0, 0, 0, 1, 0, 0, 1}},
    {"the first notification dropped", {kDropNotification0}, {}, {kAll, kAll, 0, 0, 0, 0, 1, 0, 1}},
    {"the second notification corrupted",
     {kCorruptNotification1},
     {},
     {kAll, kAll, 0, 0, 0, 0, 1, 1, 1}},
    // The run waits for the notifications still due after the last record, and passes.
    {"every notification delayed 1.5 s",
     kDelayAllNotifications,
     {},
     {kAll, kAll, 0, 0, 0, 0, 0, 0, 0}},
    // One that never comes is waited for until no message came for 5 s, then missing.
    {"every notification delayed 1.5 s, the first dropped",
     [] {
       std::vector<RelayRule> r = {kDropNotification0};
       r.insert(r.end(), kDelayAllNotifications.begin(), kDelayAllNotifications.end());
       return r;
     }(),
     {},
     {kAll, kAll, 0, 0, 0, 0, 1, 0, 1},
     "the live check ended: 1 notification was still due when no message came for 5 s after "
     "every record had come\n"},
    {"the first notification dropped, --idle-timeout 2",
     {kDropNotification0},
     {"--idle-timeout", "2"},
     {kAll, kAll, 0, 0, 0, 0, 1, 0, 1},
     "the live check ended: 1 notification was still due when no message came for 2 s"},
    {"all at once",
     {kDropN2s4, kDupN1s2, kHoldN3s5, kCorruptN1s7, kDropNotification0, kCorruptNotification1},
     {"--idle-timeout", "2"},
     {kAll, kAll - 1, 1, 1, 1, 1, 2, 1, 1}},
};

// Feed -> in/... -> relay -> out/... -> checker; each case's rules do something to chosen
// messages, and the checker's counts are exactly those of what the relay did. Notifications
// received are what the relay passed on of them; a corrupted notification is also a missing one
// (its data set's right notification never came).
TEST_P(LiveRelayTest, CountsExactlyWhatTheRelayDid) {
  const RelayCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttRelay relay(broker.port(), "in", "out", c.rules);
  ASSERT_TRUE(relay.ok());
  // The virtual clock: every stamp exact, so the counts owe nothing to how late a loaded
  // machine wakes the feed.
  std::vector<std::string> options = c.checkOptions;
  options.insert(options.end(), {"--clock", "virtual"});
  Process checker(checkArguments(broker.port(), "out", options), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed(feedArguments(broker.port(), "in", {"--clock", "virtual"}), "");
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, c.expected.exit)) << status << checker.err << checker.out;
  EXPECT_NE(checker.err.find(c.said), std::string::npos) << checker.err;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  const Expected& e = c.expected;
  EXPECT_EQ(s.at("nodes"), kNodes);
  EXPECT_EQ(s.at("received"), e.received);
  EXPECT_EQ(s.at("verified"), e.verified);
  EXPECT_EQ(s.at("missing"), e.missing);
  EXPECT_EQ(s.at("duplicates"), e.duplicates);
  EXPECT_EQ(s.at("out_of_order"), e.outOfOrder);
  EXPECT_EQ(s.at("corrupt"), e.corrupt);
  const json& n = s.at("notifications");
  EXPECT_EQ(n.at("received"), relay.counts().notifications);
  EXPECT_EQ(n.at("missing"), e.notificationsMissing);
  EXPECT_EQ(n.at("unexpected"), 0);
  EXPECT_EQ(n.at("corrupt"), e.notificationsCorrupt);
  // What the relay passed on of the records is what the checker received.
  EXPECT_EQ(s.at("received"), relay.counts().records);
  // Latency is the real clock's only.
  EXPECT_TRUE(s.at("latency_ms").is_null());
  // None of this run's messages is refused as another run's.
  EXPECT_EQ(s.at("retained"), 0);
  EXPECT_EQ(s.at("stale"), 0);
  EXPECT_EQ(s.at("misrouted"), 0);
}

INSTANTIATE_TEST_SUITE_P(Relay, LiveRelayTest, ::testing::ValuesIn(kRelayCases),
                         caseName<RelayCase>);

// A run stored as a subscriber to `prefix`/# received it while the feed published the fleet
// (kNodes nodes, kCount data sets) under `clock` with --period kPeriod: every record and every
// notification, with its topic, in order of arrival. Empty when the run did not come whole.
std::vector<ReceivedMessage> storeRun(int port, const std::string& prefix,
                                      const std::string& clock) {
  MqttSubscriber store(port, "store-" + prefix, prefix + "/#");
  if (!store.ok()) return {};
  Process feed(feedArguments(port, prefix, {"--clock", clock}), "");
  if (!exitedWith(feed.waitFor(30s), 0)) return {};
  // Every record, and a notification for each record that matches.
  const auto whole = [](const std::vector<ReceivedMessage>& m) {
    std::size_t records = 0, matching = 0, notifications = 0;
    for (const ReceivedMessage& r : m) {
      if (r.topic.ends_with("/notification")) {
        ++notifications;
      } else {
        ++records;
        if (r.payload.find(R"("match":{)") != std::string::npos) ++matching;
      }
    }
    return records == kNodes * kCount && notifications == matching;
  };
  if (!store.waitUntil(whole, 15s)) return {};
  return store.messages();
}

// The stored message of node `node`'s record `seq` (or of its notification), moved to the topic
// tree `to` and retained or not; none when the run holds none.
std::optional<OutgoingMessage> storedMessage(const std::vector<ReceivedMessage>& run,
                                             const std::string& to, bool notification,
                                             std::uint32_t node, std::uint64_t seq, bool retain) {
  for (const ReceivedMessage& m : run) {
    const auto id = readPayloadId(m.payload);
    if (m.topic.ends_with("/notification") == notification && id && id->node == node &&
        id->seq == seq)
      return OutgoingMessage{to + m.topic.substr(m.topic.find('/')), m.payload, retain};
  }
  return std::nullopt;
}

// `t` in ISO 8601 UTC to the millisecond: 2026-12-17T05:30:00.123Z.
std::string isoUtc(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = ms.count() / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return std::string(text, n) + "." + std::to_string(1000 + ms.count() % 1000).substr(1) + "Z";
}

// What a forgery case puts on the broker besides the relayed run, and when.
struct ForgeryRun {
  int port;
  std::vector<ReceivedMessage> stored;  // a run of the same fleet made before, on cap/...
  std::chrono::system_clock::time_point storedAt;  // when it was complete
};

struct ForgeryCounts {
  std::uint64_t received = 0, verified = 0, missing = 0, outOfOrder = 0, corrupt = 0;
  std::uint64_t retained = 0, stale = 0, misrouted = 0;
};

struct Forgery {
  const char* name;
  const char* clock;  // of the stored run, the feed and the checker
  bool feed;          // the feed publishes this run through the relay
  std::vector<RelayRule> rules;
  std::function<std::vector<std::string>(const ForgeryRun&)> checkOptions;
  // Published before the checker subscribes, and once the feed has ended (or at once without it).
  std::function<std::vector<OutgoingMessage>(const ForgeryRun&)> before, after;
  ForgeryCounts expected;
};

void PrintTo(const Forgery& f, std::ostream* os) { *os << f.name; }

class LiveForgeryTest : public ::testing::TestWithParam<Forgery> {};

std::vector<std::string> noOptions(const ForgeryRun&) { return {}; }
std::vector<OutgoingMessage> nothing(const ForgeryRun&) { return {}; }
// The stored run, all of it, republished to out/... .
std::vector<OutgoingMessage> storedRun(const ForgeryRun& r) {
  std::vector<OutgoingMessage> all;
  for (const ReceivedMessage& m : r.stored)
    all.push_back({"out" + m.topic.substr(m.topic.find('/')), m.payload, false});
  return all;
}

const RelayRule kDropN1s2{false, 1, 2, {}, RelayAction::kDrop, {}};

const Forgery kForgeries[] = {
    {"a retained record and notification standing in for lost ones",
     "virtual",
     true,
     {kDropN1s2, {true, 1, 2, {}, RelayAction::kDrop, {}}},
     [](const ForgeryRun&) {
       return std::vector<std::string>{"--idle-timeout", "2"};
     },
     [](const ForgeryRun& r) {
       std::vector<OutgoingMessage> kept;
       for (const bool notification : {false, true})
         if (auto m = storedMessage(r.stored, "out", notification, 1, 2, true)) kept.push_back(*m);
       return kept;
     },
     nothing,
     // N1's data set 2 of this seed matches: its notification is retained too.
     {.received = kAll - 1, .verified = kAll - 1, .missing = 1, .retained = 2}},
    {"a retained record under the real clock",
     "real",
     true,
     {},
     noOptions,
     [](const ForgeryRun& r) {
       return std::vector<OutgoingMessage>{*storedMessage(r.stored, "out", false, 2, 5, true)};
     },
     nothing,
     {.received = kAll, .verified = kAll, .retained = 1}},
    {"a real-clock run republished with no feed, made before --since",
     "real",
     false,
     {},
     [](const ForgeryRun& r) {
       return std::vector<std::string>{"--since", isoUtc(r.storedAt), "--idle-timeout", "2"};
     },
     nothing,
     storedRun,
     {.received = kAll, .missing = kAll, .stale = kAll}},
    {"a virtual-clock run (stamped 2024) checked under the real clock",
     "virtual",
     false,
     {},
     [](const ForgeryRun&) {
       return std::vector<std::string>{"--clock", "real", "--idle-timeout", "2"};
     },
     nothing,
     storedRun,
     {.received = kAll, .missing = kAll, .stale = kAll}},
    {"a gap filled late by another run's record",
     "real",
     true,
     {kDropN1s2},
     // From 1970 on: the stamp bounds of the node's neighbours alone must refuse it.
     [](const ForgeryRun&) {
       return std::vector<std::string>{"--since", "1"};
     },
     nothing,
     [](const ForgeryRun& r) {
       return std::vector<OutgoingMessage>{*storedMessage(r.stored, "out", false, 1, 2, false)};
     },
     {.received = kAll, .verified = kAll - 1, .outOfOrder = 1, .corrupt = 1}},
    {"every record on a topic of no node",
     "virtual",
     true,
     {{false, 1, {}, {}, RelayAction::kMove, "not-a-node"},
      {false, 2, {}, {}, RelayAction::kMove, "not-a-node"},
      {false, 3, {}, {}, RelayAction::kMove, "not-a-node"}},
     [](const ForgeryRun&) {
       return std::vector<std::string>{"--idle-timeout", "2"};
     },
     nothing,
     nothing,
     {.received = kAll, .missing = kAll, .misrouted = kAll}},
    {"node 1's records on the topic of a node beyond the fleet",
     "virtual",
     true,
     {{false, 1, {}, {}, RelayAction::kMove, "N7"}},
     [](const ForgeryRun&) {
       return std::vector<std::string>{"--idle-timeout", "2"};
     },
     nothing,
     nothing,
     {.received = kAll, .verified = kAll - kCount, .missing = kCount, .misrouted = kCount}},
};

// Feed -> in/... -> relay -> out/... -> checker, with messages of another run of the same fleet
// put on the broker before or after: none of them is a delivery of this run, and each case fails
// with exactly the counts of what it forged.
TEST_P(LiveForgeryTest, NoOkForWhatThisRunDidNotDeliver) {
  const Forgery& f = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  ForgeryRun run{broker.port(), storeRun(broker.port(), "cap", f.clock), {}};
  ASSERT_FALSE(run.stored.empty());
  run.storedAt = std::chrono::system_clock::now();
  MqttRelay relay(broker.port(), "in", "out", f.rules);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(publishMessages(broker.port(), f.before(run)));
  // The case's options, with the run's clock unless they name one.
  std::vector<std::string> options = f.checkOptions(run);
  if (std::find(options.begin(), options.end(), "--clock") == options.end())
    options.insert(options.end(), {"--clock", f.clock});
  Process checker(checkArguments(broker.port(), "out", options), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  if (f.feed) {
    Process feed(feedArguments(broker.port(), "in", {"--clock", f.clock}), "");
    ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  }
  ASSERT_TRUE(publishMessages(broker.port(), f.after(run)));
  const int status = checker.waitFor(45s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  const ForgeryCounts& e = f.expected;
  EXPECT_EQ(s.at("received"), e.received);
  EXPECT_EQ(s.at("verified"), e.verified);
  EXPECT_EQ(s.at("missing"), e.missing);
  EXPECT_EQ(s.at("out_of_order"), e.outOfOrder);
  EXPECT_EQ(s.at("corrupt"), e.corrupt);
  EXPECT_EQ(s.at("retained"), e.retained);
  EXPECT_EQ(s.at("stale"), e.stale);
  EXPECT_EQ(s.at("misrouted"), e.misrouted);
}

INSTANTIATE_TEST_SUITE_P(Forgeries, LiveForgeryTest, ::testing::ValuesIn(kForgeries),
                         caseName<Forgery>);

// A broker stopped for 500 ms (SIGSTOP, then SIGCONT) while the fleet publishes: the records
// stamped during the stall arrive up to 500 ms late, which shows in max and p99; nothing is lost.
// The stall starts once a record has come through (the feed is publishing), and the fleet goes on
// for 1.2 s, so it is well inside the run even when the test is woken late.
TEST(LiveCheckTest, ABrokerStallShowsInTheLatency) {
  constexpr std::uint64_t kLonger = 60;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber watcher(broker.port(), "stall-watcher", "sensornet/+/data");
  ASSERT_TRUE(watcher.ok());
  Process checker(checkArguments(broker.port(), "sensornet", {}, kLonger), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  // At QoS 0 the feed waits for no acknowledgement, so it goes on stamping on its schedule while
  // the broker is stopped (at QoS 1 its window would fill and hold it, and its stamps, back).
  Process feed(feedArguments(broker.port(), "sensornet", {}, kLonger, kPeriod, "0"), "");
  ASSERT_TRUE(
      watcher.waitUntil([](const std::vector<ReceivedMessage>& m) { return !m.empty(); }, 15s));
  ::kill(broker.pid(), SIGSTOP);
  std::this_thread::sleep_for(500ms);
  ::kill(broker.pid(), SIGCONT);
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  ASSERT_TRUE(exitedWith(checker.waitFor(30s), 0)) << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("verified"), kNodes * kLonger);
  // The fleet stamps a data set every 20 / 3 ms, so one was stamped within 7 ms of the SIGSTOP
  // and came after the SIGCONT: at least 493 ms late (less the histogram's 1 %). The stall holds
  // back about 75 of the 180 records, far more than the 1 % above p99.
  const json& l = s.at("latency_ms");
  EXPECT_GE(l.at("max").get<double>(), 450.0) << l;
  EXPECT_GE(l.at("p99").get<double>(), 300.0) << l;
}

// A checker subscribed with --session, then ended before the feed starts: the broker queues the
// whole fleet for the session, and a checker started again with the same session receives all of
// it. Without --session the second checker receives nothing (its run is a failure).
TEST(LiveCheckTest, APersistentSessionMissesNothingWhileTheCheckerIsAway) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "with --session" : "without");
    MosquittoBroker broker;
    ASSERT_TRUE(broker.ok()) << broker.error();
    const std::vector<std::string> more =
        session ? std::vector<std::string>{"--session", "live-check-test", "--idle-timeout", "3"}
                : std::vector<std::string>{"--idle-timeout", "3"};
    {
      Process first(checkArguments(broker.port(), "sensornet", more), "");
      ASSERT_TRUE(awaitSubscribed(first)) << first.err;
      // A clean end: the summary of nothing, and the session stays at the broker.
      ::kill(first.pid(), SIGTERM);
      ASSERT_TRUE(exitedWith(first.waitFor(10s), 1)) << first.err;
      EXPECT_NE(first.err.find("the live check ended: SIGTERM came"), std::string::npos)
          << first.err;
    }
    // What was queued meanwhile is this run's: the second checker takes it from the feed's start.
    std::vector<std::string> since = more;
    since.insert(since.end(), {"--since", isoUtc(std::chrono::system_clock::now())});
    Process feed(feedArguments(broker.port(), "sensornet"), "");
    ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
    Process second(checkArguments(broker.port(), "sensornet", since), "");
    const int status = second.waitFor(30s);
    const json s = summaryOf(second);
    ASSERT_TRUE(s.is_object()) << second.out << second.err;
    if (session) {
      EXPECT_TRUE(exitedWith(status, 0)) << second.err;
      EXPECT_EQ(s.at("received"), kNodes * kCount);
      EXPECT_EQ(s.at("verified"), kNodes * kCount);
      EXPECT_EQ(s.at("missing"), 0);
      EXPECT_EQ(s.at("notifications").at("missing"), 0);
    } else {
      EXPECT_TRUE(exitedWith(status, 1)) << second.err;
      EXPECT_EQ(s.at("received"), 0);
      EXPECT_EQ(s.at("missing"), kNodes * kCount);
      EXPECT_NE(second.err.find("no record came"), std::string::npos) << second.err;
    }
  }
}

// The stop on signals is the feed's: the first ends the live check cleanly with its summary and
// status, SIGHUP as SIGTERM; a second only cuts the unsubscribe short, so the run still ends as
// after the first alone. Which of two signals sent at once is taken first is up to the kernel
// (any of the checker's threads may take either), so the end's line names one of them. (The
// third signal's end is tested in process, in StopSignalsTest.)
struct LiveSignalsCase {
  const char* name;
  std::vector<int> signals;
};

void PrintTo(const LiveSignalsCase& c, std::ostream* os) { *os << c.name; }

class LiveSignalsTest : public ::testing::TestWithParam<LiveSignalsCase> {};

TEST_P(LiveSignalsTest, OneOrTwoSignalsEndTheCheckCleanly) {
  const LiveSignalsCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(checkArguments(broker.port(), "sensornet"), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  for (const int signal : c.signals) ::kill(checker.pid(), signal);
  // Nothing came: the summary of nothing, status 1 as for any end without a record.
  ASSERT_TRUE(exitedWith(checker.waitFor(10s), 1)) << checker.err;
  bool named = false;
  for (const int signal : c.signals) {
    const std::string name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    named = named || checker.err.find("sensornet-check: the live check ended: " + name +
                                      " came\n") != std::string::npos;
  }
  EXPECT_TRUE(named) << checker.err;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), 0);
  EXPECT_EQ(s.at("missing"), kNodes * kCount);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LiveSignalsTest,
    ::testing::Values(LiveSignalsCase{"a hangup", {SIGHUP}},
                      LiveSignalsCase{"a hangup and a SIGTERM", {SIGHUP, SIGTERM}},
                      LiveSignalsCase{"SIGINT and SIGTERM", {SIGINT, SIGTERM}}),
    sensornet::testing::caseName<LiveSignalsCase>);

// The same, but the second checker starts after the run it was away for (--since then), beside a
// run that makes only three data sets a node: the queued records are stale, another run's, and
// the check fails though every seq of the new count came verified.
TEST(LiveCheckTest, AStaleSessionQueueIsNotThisRun) {
  constexpr std::uint64_t kShort = 3;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::vector<std::string> session = {"--session", "stale-test", "--idle-timeout", "3"};
  {
    Process first(checkArguments(broker.port(), "sensornet", session), "");
    ASSERT_TRUE(awaitSubscribed(first)) << first.err;
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(exitedWith(first.waitFor(10s), 1)) << first.err;
  }
  {
    Process earlier(feedArguments(broker.port(), "sensornet"), "");
    ASSERT_TRUE(exitedWith(earlier.waitFor(30s), 0)) << earlier.err;
  }
  std::vector<std::string> options = session;
  options.insert(options.end(), {"--since", isoUtc(std::chrono::system_clock::now())});
  Process second(checkArguments(broker.port(), "sensornet", options, kShort), "");
  ASSERT_TRUE(awaitSubscribed(second)) << second.err;
  Process feed(feedArguments(broker.port(), "sensornet", {}, kShort), "");
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  ASSERT_TRUE(exitedWith(second.waitFor(30s), 1)) << second.err << second.out;
  const json s = summaryOf(second);
  ASSERT_TRUE(s.is_object()) << second.out;
  EXPECT_EQ(s.at("stale"), kNodes * kCount);
  EXPECT_EQ(s.at("verified"), kNodes * kShort);
  EXPECT_EQ(s.at("received"), kNodes * (kCount + kShort));
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("corrupt"), 0);
}

// The broker restarted (with persistence) while the fleet publishes: the checker with --session
// says it lost the connection, reconnects on its backoff and finds its session kept; the feed
// keeps what it made meanwhile in its queue. Every data set comes, nothing is missing. The
// virtual clock: a feed whose window is full when the broker goes away waits, and under the real
// clock its next stamps would fall behind their schedule by the outage.
TEST(LiveCheckTest, ABrokerRestartLosesNothingForASession) {
  constexpr std::uint64_t kLonger = 60;
  BrokerOptions options;
  options.persistence = true;
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  std::optional<MqttSubscriber> watcher;
  watcher.emplace(broker.port(), "restart-watcher", "sensornet/+/data");
  ASSERT_TRUE(watcher->ok());
  Process checker(
      checkArguments(broker.port(), "sensornet",
                     {"--session", "restart-test", "--idle-timeout", "20", "--clock", "virtual"},
                     kLonger, "50"),
      "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed(feedArguments(broker.port(), "sensornet", {"--queue", "1000", "--clock", "virtual"},
                             kLonger, "50"),
               "");
  ASSERT_TRUE(
      watcher->waitUntil([](const std::vector<ReceivedMessage>& m) { return !m.empty(); }, 15s));
  watcher.reset();
  broker.stop();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker.start()) << broker.error();
  ASSERT_TRUE(exitedWith(feed.waitFor(60s), 0)) << feed.err;
  ASSERT_TRUE(exitedWith(checker.waitFor(60s), 0)) << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("corrupt"), 0);
  // QoS 1 may deliver again what was in flight at the restart: counted as duplicates, verified.
  EXPECT_EQ(s.at("verified"), kNodes * kLonger + s.at("duplicates").get<std::uint64_t>());
  EXPECT_EQ(s.at("notifications").at("missing"), 0);
  EXPECT_NE(checker.err.find("lost the connection to the broker 127.0.0.1:" +
                             std::to_string(broker.port())),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.err.find("reconnected to the broker 127.0.0.1:" +
                             std::to_string(broker.port()) + " (the session was kept)"),
            std::string::npos)
      << checker.err;
}

// Three clustered NATS servers: the fleet publishes through the first at QoS 1 over MQTT 3.1.1
// (NATS takes no MQTT 5), the checker subscribes through the second, asking for MQTT 5 and
// falling back; every data set of every node comes verified. The virtual clock: a cluster that
// replicates each message to three stores acknowledges slowly enough under load to hold the
// feed's window, and so its stamps, beyond the real clock's bounds. For the same reason the feed
// waits up to 50 s for the last acknowledgements (its default 10 s once ran out on two loaded
// cores with 36 of 78 messages still unacknowledged, though nothing was lost).
TEST(LiveCheckTest, ANatsClusterCarriesTheFleetWhole) {
  NatsCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  Process checker(
      checkArguments(cluster.mqttPort(1), "sensornet", {"--qos", "1", "--clock", "virtual"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  EXPECT_NE(checker.err.find("does not take MQTT 5; connecting again with MQTT 3.1.1"),
            std::string::npos)
      << checker.err;
  Process feed(
      feedArguments(cluster.mqttPort(0), "sensornet",
                    {"--mqtt-version", "3.1.1", "--clock", "virtual", "--drain-timeout", "50"}),
      "");
  ASSERT_TRUE(exitedWith(feed.waitFor(60s), 0)) << feed.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), kNodes * kCount);
  EXPECT_EQ(s.at("verified"), kNodes * kCount);
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("corrupt"), 0);
  EXPECT_EQ(s.at("notifications").at("missing"), 0);
  EXPECT_EQ(s.at("notifications").at("corrupt"), 0);
}

// A RabbitMQ node closes the socket on an MQTT 5 CONNECT without a CONNACK: the checker and the
// feed, both asking for MQTT 5, each say so once and connect again with 3.1.1, and every data set
// of every node comes verified (at QoS 1: RabbitMQ takes no QoS 2).
TEST(LiveCheckTest, ARabbitMqNodeCarriesTheFleetAfterTheFallback) {
  RabbitBroker rabbit;
  ASSERT_TRUE(rabbit.ok()) << rabbit.error();
  const std::string fallback = " the broker 127.0.0.1:" + std::to_string(rabbit.mqttPort()) +
                               " closed the connection to an MQTT 5 CONNECT unanswered; connecting "
                               "again with MQTT 3.1.1\n";
  Process checker(
      checkArguments(rabbit.mqttPort(), "sensornet", {"--qos", "1", "--clock", "virtual"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err << rabbit.log();
  EXPECT_EQ(checker.err.rfind("sensornet-check:" + fallback + "sensornet-check: subscribed to ", 0),
            0U)
      << checker.err;
  Process feed(feedArguments(rabbit.mqttPort(), "sensornet", {"--clock", "virtual"}), "");
  const int feedStatus = feed.waitFor(60s);
  ASSERT_TRUE(exitedWith(feedStatus, 0)) << feedStatus << " " << feed.err;
  const FeedSummary feedSummary = splitFeedSummary(feed.err);
  EXPECT_TRUE(feedSummary.found) << feed.err;
  EXPECT_EQ(feedSummary.before, "sensornet-feed:" + fallback);
  EXPECT_EQ(feedSummary.after, "");
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << checker.err << checker.out;
  EXPECT_EQ(checker.err.find(fallback), checker.err.rfind(fallback)) << checker.err;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), kNodes * kCount);
  EXPECT_EQ(s.at("verified"), kNodes * kCount);
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("corrupt"), 0);
  EXPECT_EQ(s.at("notifications").at("missing"), 0);
  EXPECT_EQ(s.at("notifications").at("corrupt"), 0);
}

// A listener on a free loopback port that reads each connection's CONNECT, notes its protocol
// level (4: MQTT 3.1.1, 5: MQTT 5) and closes the socket without a CONNACK.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  ~ClosingListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // The protocol level of each CONNECT, in order of arrival; 0 for a connection without one.
  std::vector<int> levels() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd listening = {fd_, POLLIN, 0};
      if (poll(&listening, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Fixed header (2 bytes for a short CONNECT), then 00 04 "MQTT" and the level: byte 8.
      std::string bytes;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (bytes.size() < 9 && std::chrono::steady_clock::now() < deadline) {
        pollfd in = {client, POLLIN, 0};
        if (poll(&in, 1, 50) <= 0) continue;
        char chunk[256];
        const ssize_t got = read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
      }
      const bool connect = bytes.size() >= 9 && static_cast<unsigned char>(bytes[0]) == 0x10 &&
                           bytes.compare(2, 6, std::string("\0\4MQTT", 6)) == 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        levels_.push_back(connect ? static_cast<unsigned char>(bytes[8]) : 0);
      }
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> levels_;
};

struct ClosedCase {
  const char* name;
  std::vector<std::string> args;  // after the program, before --mqtt
  std::string program;            // the prefix of its lines
  std::string failure;            // the error's text before the reason
  bool fallsBack;                 // MQTT 5 asked for: one more connection, with 3.1.1
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class LiveClosedTest : public ::testing::TestWithParam<ClosedCase> {};

// A broker that closes every connection unanswered: with MQTT 5 asked for, one fallback to 3.1.1
// (said once), and when that is closed too the run fails as before, with the reason; with 3.1.1
// asked for, no fallback. Exactly one or two connections reach the broker, at the levels said.
TEST_P(LiveClosedTest, FallsBackOnceThenFailsWithTheReason) {
  const ClosedCase& c = GetParam();
  ClosingListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string broker = "127.0.0.1:" + std::to_string(listener.port());
  std::vector<std::string> argv = c.args;
  argv.insert(argv.end(), {"--mqtt", broker});
  Process program(argv, "");
  const int status = program.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << " " << program.err;
  const std::string fallback = c.program + ": the broker " + broker +
                               " closed the connection to an MQTT 5 CONNECT unanswered; connecting "
                               "again with MQTT 3.1.1\n";
  EXPECT_EQ(program.out, "");
  EXPECT_EQ(program.err, (c.fallsBack ? fallback : "") + c.program + ": error: " + c.failure +
                             broker + ": The connection was lost.\n");
  const std::vector<int> levels = c.fallsBack ? std::vector<int>{5, 4} : std::vector<int>{4};
  EXPECT_EQ(listener.levels(), levels);
}

const ClosedCase kClosedCases[] = {
    {"CheckerAskingForMqtt5",
     {SENSORNET_CHECK_BINARY, "--nodes", "2"},
     "sensornet-check",
     "cannot subscribe at the broker ",
     true},
    {"CheckerAskingFor311",
     {SENSORNET_CHECK_BINARY, "--nodes", "2", "--mqtt-version", "3.1.1"},
     "sensornet-check",
     "cannot subscribe at the broker ",
     false},
    {"FeedAskingForMqtt5",
     {SENSORNET_FEED_BINARY, "--count", "3", "--period", "0"},
     "sensornet-feed",
     "cannot connect to the broker ",
     true},
    {"FeedFleetAskingForMqtt5",
     {SENSORNET_FEED_BINARY, "--nodes", "4", "--connections", "2", "--count", "3", "--period", "0"},
     "sensornet-feed",
     "cannot connect to the broker ",
     true},
    {"FeedAskingFor311",
     {SENSORNET_FEED_BINARY, "--count", "3", "--period", "0", "--mqtt-version", "3.1.1"},
     "sensornet-feed",
     "cannot connect to the broker ",
     false},
};

INSTANTIATE_TEST_SUITE_P(Closed, LiveClosedTest, ::testing::ValuesIn(kClosedCases),
                         caseName<ClosedCase>);

// The peak resident memory of process `pid` in KiB (VmHWM), or 0 when it cannot be read.
std::uint64_t peakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// A client allowed to publish under the prefix floods the checker with 40 payloads of 8 MiB, each
// with a record's valid start: each is corrupt at once (longer than any record can be), nothing
// of it is copied or kept, and the checker's resident memory stays far below the 320 MiB sent
// (under the sanitizers, whose allocators keep freed memory, only the counts are checked).
TEST(LiveCheckTest, AFloodOfLargePayloadsStaysBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#elif defined(__has_feature)
  constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
  constexpr bool kSanitized = false;
#endif
  constexpr std::uint64_t kFlood = 40;
  constexpr std::size_t kPayloadBytes = std::size_t{8} << 20;
  constexpr std::uint64_t kBoundKiB = std::uint64_t{128} * 1024;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(checkArguments(broker.port(), "sensornet", {"--clock", "virtual"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  std::string payload =
      R"({"seq":0,"seed":1734400000,"time":"2024-12-17T04:46:40.000+03:00","epoch_ms":)"
      R"(1734400000000,"node":"N1",)";
  payload.resize(kPayloadBytes, 'x');
  const std::vector<OutgoingMessage> flood(kFlood, {"sensornet/N1/data", payload, false});
  ASSERT_TRUE(publishMessages(broker.port(), flood));
  ASSERT_TRUE(awaitSaid(checker, std::to_string(kFlood) + " received", 30s)) << checker.err;
  const std::uint64_t peak = peakResidentKiB(checker.pid());
  ::kill(checker.pid(), SIGTERM);
  ASSERT_TRUE(exitedWith(checker.waitFor(30s), 1)) << checker.err;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), kFlood);
  EXPECT_EQ(s.at("corrupt"), kFlood);
  EXPECT_EQ(s.at("verified"), 0);
  if (!kSanitized) {
    EXPECT_GT(peak, 0U);
    EXPECT_LT(peak, kBoundKiB) << "peak resident KiB";
  }
}

// A broker that does not answer: exit 1 naming the broker and the reason, no summary.
TEST(LiveCheckTest, NoBrokerIsAFailureNamingIt) {
  const int port = freeLoopbackPort();
  Process checker(
      {SENSORNET_CHECK_BINARY, "--mqtt", "127.0.0.1:" + std::to_string(port), "--nodes", "2"}, "");
  ASSERT_TRUE(exitedWith(checker.waitFor(30s), 1)) << checker.err;
  EXPECT_EQ(checker.out, "");
  EXPECT_EQ(checker.err, "sensornet-check: error: cannot subscribe at the broker 127.0.0.1:" +
                             std::to_string(port) + ": Connection refused\n");
}

// Every usage error of the live mode: exit 2, the reason naming the option, nothing on stdout.
TEST(LiveCheckTest, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  const std::string broker = "127.0.0.1:1";
  const std::vector<Case> cases = {
      {{"--mqtt", broker, "--nodes", "2", "capture.jsonl"},
       "--mqtt: the records come from the broker; give no FILE ('capture.jsonl')"},
      {{"--mqtt", broker, "--nodes", "2", "--format", "text"},
       "--format: MQTT carries JSON records"},
      {{"--mqtt", broker}, "--mqtt needs --nodes"},
      {{"--mqtt", broker, "--nodes", "2", "--session", "s", "--client-id", "c"},
       "--session and --client-id: the session's name is its client ID"},
      {{"--mqtt", broker, "--nodes", "2", "--session", ""}, "--session: '' is empty"},
      {{"--mqtt", broker, "--nodes", "2", "--duration", "0"},
       "--duration: '0' is not a whole number of seconds from 1 to 31622400"},
      {{"--mqtt", broker, "--nodes", "2", "--idle-timeout", "1.5"},
       "--idle-timeout: '1.5' is not a whole number of seconds"},
      {{"--mqtt", broker, "--nodes", "2", "--search-back", "5"}, "--search-back has no use"},
      {{"--mqtt", broker, "--nodes", "2", "--qos", "3"}, "--qos: '3' is not 0, 1 or 2"},
      {{"--mqtt", broker, "--nodes", "2", "--password-file", "/dev/null"},
       "--password-file: only with --username"},
      {{"--mqtt", "mqtt://h/x", "--nodes", "2"}, "--mqtt: 'mqtt://h/x'"},
      {{"--mqtt", broker, "--nodes", "0"}, "--nodes: '0'"},
      {{"--mqtt", broker, "--nodes", "2", "--since", "yesterday"},
       "--since: 'yesterday' is not seconds since 1970 nor an ISO 8601 instant"},
      {{"--mqtt", broker, "--nodes", "2", "--clock", "virtual", "--since", "1"},
       "--since: only under the real clock"},
      {{"--since", "1"}, "--since: only with --mqtt"},
      {{"--session", "s"}, "--session: only with --mqtt"},
      {{"--duration", "5"}, "--duration: only with --mqtt"},
      {{"--idle-timeout", "5"}, "--idle-timeout: only with --mqtt"},
      {{"--qos", "1"}, "--qos: only with --mqtt"},
      {{"--subscribe-all"}, "--subscribe-all: only with --mqtt"},
      {{"--max-address-loss", "0"}, "--max-address-loss: only with --mqtt"},
      // One address through each of a list of one would be no check of the others.
      {{"--mqtt", broker, "--nodes", "2", "--subscribe-all"},
       "--subscribe-all: --mqtt names one address; give a list of two or more (A,B)"},
      {{"--mqtt", broker + ",127.0.0.2:1," + broker, "--nodes", "2", "--subscribe-all"},
       "--subscribe-all: --mqtt names 127.0.0.1:1 twice"},
      {{"--mqtt", "127.0.0.1,127.0.0.1:1883", "--nodes", "2", "--subscribe-all"},
       "--subscribe-all: --mqtt names 127.0.0.1:1883 twice"},
      {{"--mqtt", broker + ",127.0.0.2:1", "--nodes", "2", "--subscribe-all", "--session",
        std::string(65534, 's')},
       "--session: with --subscribe-all each subscription's ID ends in \"-k\""},
      {{"--mqtt", broker + ",127.0.0.2:1", "--nodes", "2", "--max-address-loss", "1"},
       "--max-address-loss: only with --subscribe-all"},
      {{"--mqtt", broker + ",127.0.0.2:1", "--nodes", "2", "--subscribe-all", "--max-address-loss",
        "101%"},
       "--max-address-loss: '101%' is not a share from 0% to 100%"},
      {{"--merge", "r.json", "--subscribe-all"}, "--merge takes no --subscribe-all"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SENSORNET_CHECK_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Process checker(argv, "");
    const int status = checker.waitFor(10s);
    EXPECT_TRUE(exitedWith(status, 2)) << c.reason << ": " << status << " " << checker.err;
    EXPECT_EQ(checker.out, "") << c.reason;
    EXPECT_EQ(checker.err.rfind(std::string("sensornet-check: error: ") + c.reason, 0), 0u)
        << checker.err;
    EXPECT_TRUE(checker.err.ends_with("try --help\n")) << checker.err;
  }
}

}  // namespace
}  // namespace sensornet::testing
