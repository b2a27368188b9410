// SPDX-License-Identifier: MIT
// The built checker subscribed at a real broker (sensornet-check --mqtt) while the built feed
// publishes a fleet: through a relay that drops, duplicates, holds back and corrupts chosen
// messages, the counts are exactly what the relay did; a stalled broker shows in the latency; a
// persistent session keeps what came while the checker was away; a clustered NATS carries a fleet
// from one server to another whole. The summaries are read back with nlohmann-json.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JsonRecordCheck.h"
#include "MosquittoBroker.h"
#include "MqttRelay.h"
#include "MqttSubscriber.h"
#include "NatsCluster.h"
#include "Process.h"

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

// The checker for that fleet, with --json and --progress (its first progress line says the
// subscription is in place).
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

// Waits (within 15 s) until the checker's first progress line, which it writes only once its
// subscription is in place.
bool awaitSubscribed(Process& checker) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (checker.err.find("progress:") != std::string::npos) return true;
    if (!checker.running()) return false;
    checker.readFor(50ms);
  }
  return false;
}

// The checker's JSON summary: the last line of its standard output.
json summaryOf(const Process& checker) {
  const std::string& out = checker.out;
  const std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t begin = out.rfind('\n', end);
  return json::parse(out.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - begin - 1),
                     nullptr, /*allow_exceptions=*/false);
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
};

// Feed -> in/... -> relay -> out/... -> checker; each case's rules do something to chosen
// messages, and the checker's counts are exactly those of what the relay did. Notifications
// received are what the relay passed on of them; a corrupted notification is also a missing one
// (its data set's right notification never came).
TEST(LiveCheckTest, CountsExactlyWhatTheRelayDid) {
  const RelayRule dropN2s4{false, 2, 4, {}, RelayAction::kDrop};
  const RelayRule dupN1s2{false, 1, 2, {}, RelayAction::kDuplicate};
  const RelayRule holdN3s5{false, 3, 5, {}, RelayAction::kHoldBack};
  const RelayRule corruptN1s7{false, 1, 7, {}, RelayAction::kCorrupt};
  const RelayRule dropNotification0{true, 0, {}, 0, RelayAction::kDrop};
  const RelayRule corruptNotification1{true, 0, {}, 1, RelayAction::kCorrupt};
  const RelayRule dupIndex10{false, 0, {}, 10, RelayAction::kDuplicate};
  constexpr std::uint64_t kAll = kNodes * kCount;
  const std::vector<RelayCase> cases = {
      {"nothing done", {}, {}, {kAll, kAll, 0, 0, 0, 0, 0, 0, 0}},
      {"a record dropped",
       {dropN2s4},
       {"--idle-timeout", "2"},
       {kAll - 1, kAll - 1, 1, 0, 0, 0, 0, 0, 1}},
      {"a record duplicated", {dupN1s2}, {}, {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 0}},
      {"a record duplicated, --strict",
       {dupN1s2},
       {"--strict"},
       {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 1}},
      {"the 11th record duplicated", {dupIndex10}, {}, {kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0, 0}},
      {"a record held back", {holdN3s5}, {}, {kAll, kAll, 0, 0, 1, 0, 0, 0, 0}},
      {"a record corrupted", {corruptN1s7}, {}, {kAll, kAll - 1, 0, 0, 0, 1, 0, 0, 1}},
      {"the first notification dropped",
       {dropNotification0},
       {},
       {kAll, kAll, 0, 0, 0, 0, 1, 0, 1}},
      {"the second notification corrupted",
       {corruptNotification1},
       {},
       {kAll, kAll, 0, 0, 0, 0, 1, 1, 1}},
      {"all at once",
       {dropN2s4, dupN1s2, holdN3s5, corruptN1s7, dropNotification0, corruptNotification1},
       {"--idle-timeout", "2"},
       {kAll, kAll - 1, 1, 1, 1, 1, 2, 1, 1}},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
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
  }
}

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
    Process feed(feedArguments(broker.port(), "sensornet"), "");
    ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
    Process second(checkArguments(broker.port(), "sensornet", more), "");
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
// feed's window, and so its stamps, beyond the real clock's bounds.
TEST(LiveCheckTest, ANatsClusterCarriesTheFleetWhole) {
  NatsCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  Process checker(
      checkArguments(cluster.mqttPort(1), "sensornet", {"--qos", "1", "--clock", "virtual"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  EXPECT_NE(checker.err.find("does not take MQTT 5; connecting again with MQTT 3.1.1"),
            std::string::npos)
      << checker.err;
  Process feed(feedArguments(cluster.mqttPort(0), "sensornet",
                             {"--mqtt-version", "3.1.1", "--clock", "virtual"}),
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
      {{"--session", "s"}, "--session: only with --mqtt"},
      {{"--duration", "5"}, "--duration: only with --mqtt"},
      {{"--idle-timeout", "5"}, "--idle-timeout: only with --mqtt"},
      {{"--qos", "1"}, "--qos: only with --mqtt"},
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
