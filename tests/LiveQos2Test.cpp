// SPDX-License-Identifier: MIT
// The built checker at QoS 2 under MQTT 5 beside the built feed at QoS 2, against a real
// mosquitto: at --period 0 the broker falls behind and overruns a client's Receive Maximum of 20,
// and after a reconnection it sends a persistent session's whole backlog at once, so the checker
// takes every flow the broker starts, however many are in flight. The feed's exit 0 says the
// broker took every message; the checker verifies each one of them, none missing, none twice.
// That holds only for a broker that discards none of them for the checker: each broker here keeps
// any number (max_queued_messages 0), as the checker's manual asks of a user's broker.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "testing/CheckerReady.h"
#include "testing/JsonRecordCheck.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = Json;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The feed's fleet at QoS 2 and --period 0 to `prefix`; the virtual clock, so that no stamp owes
// anything to how late a loaded machine wakes the feed.
std::vector<std::string> feedArguments(int port, const std::string& prefix, std::uint32_t nodes,
                                       std::uint32_t connections, std::uint64_t count) {
  return {SENSORNET_FEED_BINARY,
          "--seed",
          "7",
          "--nodes",
          std::to_string(nodes),
          "--connections",
          std::to_string(connections),
          "--count",
          std::to_string(count),
          "--period",
          "0",
          "--clock",
          "virtual",
          "--mqtt",
          "127.0.0.1:" + std::to_string(port),
          "--topic-prefix",
          prefix,
          "--client-id",
          prefix + "-feed",
          "--qos",
          "2",
          "--drain-timeout",
          "30"};
}

// The checker of that fleet at QoS 2 over MQTT 5 (the default), with --json and --progress. The
// idle timeout ends a run that lost messages with their count, well inside the test's bounds.
std::vector<std::string> checkArguments(int port, const std::string& prefix, std::uint32_t nodes,
                                        std::uint64_t count, std::vector<std::string> more = {},
                                        const std::string& idleTimeout = "10") {
  std::vector<std::string> a = {SENSORNET_CHECK_BINARY,
                                "--mqtt",
                                "127.0.0.1:" + std::to_string(port),
                                "--topic-prefix",
                                prefix,
                                "--qos",
                                "2",
                                "--nodes",
                                std::to_string(nodes),
                                "--count",
                                std::to_string(count),
                                "--period",
                                "0",
                                "--clock",
                                "virtual",
                                "--json",
                                "--progress",
                                "--idle-timeout",
                                idleTimeout};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Every data set and notification of `nodes` x `count` verified once, exit 0, and the connection
// never lost (a protocol error on the way would have shown as a loss, and as messages missing).
void expectAllVerified(Process& checker, std::uint32_t nodes, std::uint64_t count, bool neverLost) {
  const int status = checker.waitFor(60s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  const std::uint64_t all = std::uint64_t{nodes} * count;
  EXPECT_EQ(s.at("nodes"), nodes);
  EXPECT_EQ(s.at("received"), all);
  EXPECT_EQ(s.at("verified"), all);
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("duplicates"), 0);
  EXPECT_EQ(s.at("corrupt"), 0);
  EXPECT_EQ(s.at("notifications").at("missing"), 0);
  EXPECT_EQ(s.at("notifications").at("corrupt"), 0);
  if (neverLost) {
    EXPECT_EQ(checker.err.find("lost the connection"), std::string::npos) << checker.err;
  }
}

// A broker that holds every message it took for a checker behind: mosquitto's default of 1000
// would drop what a checker more than that far behind is owed. At --period 0 the fleet of 200
// nodes x 10 data sets puts up to 4,000 messages (a record of about 24 KB and its notification
// each) at the broker ahead of a loaded checker, and Debian's mosquitto 2.0.11 applies the limit to
// every packet waiting for the connection too, PUBRELs included: a flow whose PUBREL it drops is
// never completed, so the checker stops receiving with the connection up.
BrokerOptions keepingEveryMessage() {
  BrokerOptions options;
  options.settings = {"max_queued_messages 0"};
  return options;
}

// The broker's own word that it dropped nothing for any client; else the checker could not have
// been sent what it is asked to verify.
void expectNothingDropped(const MosquittoBroker& broker) {
  const std::string log = broker.log();
  const std::size_t at = log.find("Outgoing messages are being dropped");
  EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 200);
}

struct FleetCase {
  const char* name;
  std::uint32_t nodes;
  std::uint32_t connections;
  std::uint64_t count;
  bool session;  // the checker with --session
};

// A failure names the case, not its bytes.
void PrintTo(const FleetCase& c, std::ostream* os) { *os << c.name; }

class LiveQos2Test : public ::testing::TestWithParam<FleetCase> {};

// The feed publishes as fast as the broker acknowledges while the checker subscribes: the checker
// falls behind, the broker queues, and the drift of its send quota puts more than 20 flows in
// flight at once.
TEST_P(LiveQos2Test, EveryMessageTheBrokerTookIsVerified) {
  const FleetCase& c = GetParam();
  MosquittoBroker broker(keepingEveryMessage());
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string prefix = "qos2";
  Process checker(checkArguments(broker.port(), prefix, c.nodes, c.count,
                                 c.session ? std::vector<std::string>{"--session", "qos2-check"}
                                           : std::vector<std::string>{}),
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed(feedArguments(broker.port(), prefix, c.nodes, c.connections, c.count), "");
  ASSERT_TRUE(exitedWith(feed.waitFor(90s), 0)) << feed.err;
  expectAllVerified(checker, c.nodes, c.count, /*neverLost=*/true);
  expectNothingDropped(broker);
}

INSTANTIATE_TEST_SUITE_P(
    Fleets, LiveQos2Test,
    ::testing::Values(FleetCase{"OneNodeThreeHundredDataSets", 1, 1, 300, false},
                      FleetCase{"OneNodeThreeHundredDataSetsInASession", 1, 1, 300, true},
                      FleetCase{"TwoHundredNodesOnTwoHundredConnections", 200, 200, 10, false}),
    [](const ::testing::TestParamInfo<FleetCase>& info) { return std::string(info.param.name); });

// A --session checker stalled (SIGSTOP) across a broker restart under persistence: the session
// comes back from the broker's file with no connection, so the broker queues the whole fleet the
// feed publishes meanwhile. Once the checker goes on (SIGCONT) it finds its connection gone and
// reconnects, and the broker moves the whole backlog into flight at once. Every message the broker
// took comes through that reconnection, none missing, none twice.
TEST(LiveQos2RestartTest, ASessionGetsTheWholeBacklogAfterABrokerRestart) {
  constexpr std::uint32_t kNodes = 1;
  constexpr std::uint64_t kCount = 300;
  BrokerOptions options = keepingEveryMessage();
  options.persistence = true;
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string prefix = "restart";
  // The idle timeout counts the stall too: it is longer than the stall and the feed together.
  Process checker(
      checkArguments(broker.port(), prefix, kNodes, kCount, {"--session", "qos2-restart"}, "40"),
      "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  ASSERT_EQ(::kill(checker.pid(), SIGSTOP), 0);
  broker.stop();
  ASSERT_TRUE(broker.start()) << broker.error();
  Process feed(feedArguments(broker.port(), prefix, kNodes, 1, kCount), "");
  const int fed = feed.waitFor(60s);
  ::kill(checker.pid(), SIGCONT);
  ASSERT_TRUE(exitedWith(fed, 0)) << fed << " " << feed.err;
  expectAllVerified(checker, kNodes, kCount, /*neverLost=*/false);
  expectNothingDropped(broker);
  const std::string at = "the broker 127.0.0.1:" + std::to_string(broker.port());
  EXPECT_NE(checker.err.find("lost the connection to " + at), std::string::npos) << checker.err;
  EXPECT_NE(checker.err.find("reconnected to " + at + " (the session was kept)"), std::string::npos)
      << checker.err;
  // One loss, at the restart: no protocol error on the reconnection.
  const std::size_t first = checker.err.find("lost the connection");
  EXPECT_EQ(checker.err.find("lost the connection", first + 1), std::string::npos) << checker.err;
}

}  // namespace
}  // namespace sensornet::testing
