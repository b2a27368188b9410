// SPDX-License-Identifier: MIT
// The built checker given a list of broker addresses (--mqtt A,B,C) against mosquitto brokers of
// its own on loopback: it subscribes through the first that answers and moves on when its broker
// stays away; with --subscribe-all it subscribes through each at once, and a member that loses,
// repeats or damages what it forwards (a relay between the feed and the checker at that member)
// is counted by name, in the summary, the --result file and its --merge alike.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/CaseName.h"
#include "testing/CheckerReady.h"
#include "testing/MosquittoBroker.h"
#include "testing/MqttRelay.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

constexpr std::uint64_t kNodes = 3;
constexpr std::uint64_t kCount = 20;
constexpr std::uint64_t kAll = kNodes * kCount;

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// The feed's fleet of 3 nodes, kCount data sets each at 20 ms, to `port` under `prefix`.
std::vector<std::string> feedArguments(int port, const std::string& prefix) {
  return {SENSORNET_FEED_BINARY,
          "--seed",
          "1734400000",
          "--nodes",
          "3",
          "--count",
          "20",
          "--period",
          "20",
          "--clock",
          "virtual",
          "--mqtt",
          address(port),
          "--topic-prefix",
          prefix};
}

// The checker for that fleet through `list`, with --json.
std::vector<std::string> checkArguments(const std::string& list, std::vector<std::string> more) {
  std::vector<std::string> a = {SENSORNET_CHECK_BINARY,
                                "--mqtt",
                                list,
                                "--topic-prefix",
                                "out",
                                "--nodes",
                                "3",
                                "--count",
                                "20",
                                "--period",
                                "20",
                                "--clock",
                                "virtual",
                                "--json"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A list whose first address refuses: the checker names it and subscribes through the second.
TEST(LiveAddressListTest, TheFirstDownTheSecondUsed) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const int down = freeLoopbackPort();
  Process checker(checkArguments(address(down) + "," + address(broker.port()), {}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  EXPECT_NE(
      checker.err.find("cannot subscribe at the broker " + address(down) +
                       ": Connection refused; trying the next address " + address(broker.port())),
      std::string::npos)
      << checker.err;
  EXPECT_NE(checker.err.find("at the broker " + address(broker.port()) + " (QoS 1)"),
            std::string::npos)
      << checker.err;
  Process feed(feedArguments(broker.port(), "out"), "");
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), kAll);
  EXPECT_EQ(s.at("verified"), kAll);
  // One subscription: no counts per address.
  EXPECT_FALSE(s.contains("addresses"));
}

// No address of the list answers: the start fails naming each.
TEST(LiveAddressListTest, NoneAnswersAndEachIsNamed) {
  const int first = freeLoopbackPort();
  const int second = freeLoopbackPort();
  const std::string list = address(first) + "," + address(second);
  Process checker(checkArguments(list, {}), "");
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << checker.err;
  EXPECT_TRUE(checker.out.empty()) << checker.out;
  EXPECT_NE(checker.err.find("cannot subscribe at the broker " + address(second) + ": "),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.err.find("error: cannot subscribe through any address of the list: " +
                             address(first) + ", " + address(second) + "\n"),
            std::string::npos)
      << checker.err;
}

// The broker subscribed through goes away for good: after the back-off at it (three attempts,
// 3.5 to 7 s) the checker subscribes through the next address and checks the fleet there.
TEST(LiveAddressListTest, ABrokerThatStaysAwayIsLeftForTheNext) {
  MosquittoBroker first;
  ASSERT_TRUE(first.ok()) << first.error();
  MosquittoBroker second;
  ASSERT_TRUE(second.ok()) << second.error();
  Process checker(checkArguments(address(first.port()) + "," + address(second.port()),
                                 {"--idle-timeout", "60"}),
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  first.stop();
  ASSERT_TRUE(awaitSaid(checker,
                        "the broker " + address(first.port()) +
                            " stays away; subscribing through the next address " +
                            address(second.port()),
                        30s))
      << checker.err;
  ASSERT_TRUE(awaitSaid(checker, "reconnected to the broker " + address(second.port()), 15s))
      << checker.err;
  // The line comes with the CONNACK; the feed starts once the broker has the SUBSCRIBE that
  // went out before it (the checker is the only client to subscribe there).
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (second.log().find("Received SUBSCRIBE from") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    checker.readFor(20ms);
  ASSERT_NE(second.log().find("Received SUBSCRIBE from"), std::string::npos) << second.log();
  Process feed(feedArguments(second.port(), "out"), "");
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << checker.err << checker.out;
  EXPECT_EQ(summaryOf(checker).at("verified"), kAll);
}

struct MemberCase {
  const char* name;
  std::vector<RelayRule> rules;  // what the relay at the second member does
  std::vector<std::string> checkOptions;
  std::uint64_t received, verified, duplicates, copies, corrupt;
  std::uint64_t secondReceived, secondLost;
  int exit;
  const char* said = "";  // in the summary's breached thresholds, when not empty
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class LiveSubscribeAllTest : public ::testing::TestWithParam<MemberCase> {};

const RelayRule kDropN2s4{false, 2, 4, {}, RelayAction::kDrop, {}};
const RelayRule kDupN1s2{false, 1, 2, {}, RelayAction::kDuplicate, {}};
const RelayRule kCorruptN1s7{false, 1, 7, {}, RelayAction::kCorrupt, {}};

const MemberCase kMemberCases[] = {
    {"nothing done", {}, {}, 2 * kAll, 2 * kAll, 0, kAll, 0, kAll, 0, 0},
    // The record came through the first member: the second's loss is reported, not failed.
    {"the second drops a record",
     {kDropN2s4},
     {"--idle-timeout", "2"},
     2 * kAll - 1,
     2 * kAll - 1,
     0,
     kAll - 1,
     0,
     kAll - 1,
     1,
     0},
    {"the second drops a record, --max-address-loss 0",
     {kDropN2s4},
     {"--idle-timeout", "2", "--max-address-loss", "0"},
     2 * kAll - 1,
     2 * kAll - 1,
     0,
     kAll - 1,
     0,
     kAll - 1,
     1,
     1,
     " lost 1 records"},
    // A repeat through one subscription is the broker's duplicate, not a copy.
    {"the second repeats a record",
     {kDupN1s2},
     {},
     2 * kAll + 1,
     2 * kAll + 1,
     1,
     kAll,
     0,
     kAll + 1,
     0,
     0},
    {"the second damages a record",
     {kCorruptN1s7},
     {},
     2 * kAll,
     2 * kAll - 1,
     0,
     kAll,
     1,
     kAll,
     0,
     1},
};

// Two brokers, the members of a cluster as the checker sees them: a feed publishes the fleet to
// each (to the second through a relay on it), and the checker subscribes through both at once.
// The counts per address are exactly what the relay did, and a merge of the --result file gives
// them back.
TEST_P(LiveSubscribeAllTest, CountsWhatEachMemberDelivered) {
  const MemberCase& c = GetParam();
  MosquittoBroker first;
  ASSERT_TRUE(first.ok()) << first.error();
  MosquittoBroker second;
  ASSERT_TRUE(second.ok()) << second.error();
  MqttRelay relay(second.port(), "in", "out", c.rules);
  ASSERT_TRUE(relay.ok());
  char directory[] = "/tmp/sensornet-list-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string result = std::string(directory) + "/result.json";
  std::vector<std::string> options = c.checkOptions;
  options.insert(options.end(), {"--subscribe-all", "--result", result});
  Process checker(checkArguments(address(first.port()) + "," + address(second.port()), options),
                  "");
  ASSERT_TRUE(awaitSaid(checker, "at the broker " + address(second.port()) + " (QoS 1)", 15s))
      << checker.err;
  Process toFirst(feedArguments(first.port(), "out"), "");
  Process toSecond(feedArguments(second.port(), "in"), "");
  ASSERT_TRUE(exitedWith(toFirst.waitFor(30s), 0)) << toFirst.err;
  ASSERT_TRUE(exitedWith(toSecond.waitFor(30s), 0)) << toSecond.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, c.exit)) << status << checker.err << checker.out;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("received"), c.received);
  EXPECT_EQ(s.at("verified"), c.verified);
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("duplicates"), c.duplicates);
  EXPECT_EQ(s.at("copies"), c.copies);
  EXPECT_EQ(s.at("corrupt"), c.corrupt);
  const json expected =
      json::array({{{"address", address(first.port())}, {"received", kAll}, {"lost", 0}},
                   {{"address", address(second.port())},
                    {"received", c.secondReceived},
                    {"lost", c.secondLost}}});
  EXPECT_EQ(s.at("addresses"), expected);
  // What the relay passed on of the records is what came through the second member.
  EXPECT_EQ(relay.counts().records, c.secondReceived);
  if (*c.said != '\0') {
    ASSERT_EQ(s.at("breached").size(), 1U) << s;
    EXPECT_EQ(s.at("breached").at(0), "--max-address-loss 0: " + address(second.port()) + c.said);
  }

  Process merge({SENSORNET_CHECK_BINARY, "--merge", result, "--json"}, "");
  const int merged = merge.waitFor(30s);
  std::remove(result.c_str());
  rmdir(directory);
  // The merge is judged without the thresholds of the live run.
  ASSERT_TRUE(exitedWith(merged, c.corrupt > 0 ? 1 : 0)) << merged << merge.err;
  const json m = json::parse(merge.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(m.is_object()) << merge.out;
  EXPECT_EQ(m.at("copies"), c.copies);
  EXPECT_EQ(m.at("addresses"), expected);
}

INSTANTIATE_TEST_SUITE_P(Members, LiveSubscribeAllTest, ::testing::ValuesIn(kMemberCases),
                         caseName<MemberCase>);

// Three members, one of which carries nothing of the fleet (a member cut off from the cluster):
// the records came through the other two, and the run fails all the same, naming it.
TEST(LiveAddressListTest, AMemberThatDeliversNothingFailsTheRun) {
  MosquittoBroker first;
  ASSERT_TRUE(first.ok()) << first.error();
  MosquittoBroker second;
  ASSERT_TRUE(second.ok()) << second.error();
  MosquittoBroker third;
  ASSERT_TRUE(third.ok()) << third.error();
  const std::string list =
      address(first.port()) + "," + address(second.port()) + "," + address(third.port());
  Process checker(checkArguments(list, {"--subscribe-all", "--idle-timeout", "2"}), "");
  ASSERT_TRUE(awaitSaid(checker, "at the broker " + address(third.port()) + " (QoS 1)", 15s))
      << checker.err;
  Process toFirst(feedArguments(first.port(), "out"), "");
  Process toSecond(feedArguments(second.port(), "out"), "");
  ASSERT_TRUE(exitedWith(toFirst.waitFor(30s), 0)) << toFirst.err;
  ASSERT_TRUE(exitedWith(toSecond.waitFor(30s), 0)) << toSecond.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << checker.err << checker.out;
  EXPECT_NE(
      checker.err.find("error: no record came through the address " + address(third.port()) + "\n"),
      std::string::npos)
      << checker.err;
  const json s = summaryOf(checker);
  ASSERT_TRUE(s.is_object()) << checker.out;
  EXPECT_EQ(s.at("missing"), 0);
  EXPECT_EQ(s.at("copies"), kAll);
  EXPECT_EQ(s.at("addresses").at(2).at("received"), 0);
  EXPECT_EQ(s.at("addresses").at(2).at("lost"), kAll);
}

}  // namespace
}  // namespace sensornet::testing
