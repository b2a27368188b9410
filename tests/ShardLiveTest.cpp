// SPDX-License-Identifier: MIT
// --shard at a mosquitto broker of its own: two feed shards and two checker shards run the same
// arguments but the index, with the same --client-id and --session (as pods whose pids are all 1
// would have the same default), and all four stay connected as clients of their own: the broker
// logs each ID with its .K-of-N and never closes one for another, both checks end ok, and their
// results merge to the whole fleet.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/CaseName.h"
#include "testing/CheckerReady.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;

struct NamesCase {
  const char* name;
  bool given;  // --client-id feed and --session check; else the defaults, <program>-<pid>
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class ShardLiveTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ShardLiveTest, ShardsOfOneNameStayConnectedSideBySide) {
  const NamesCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  const std::string result = ::testing::TempDir() + "shard-live-" + std::to_string(::getpid()) +
                             "-" + std::to_string(broker.port()) + ".json";
  const std::string named[] = {::testing::TempDir() + "shard-live-" + std::to_string(::getpid()) +
                                   "-" + std::to_string(broker.port()) + ".0-of-2.json",
                               ::testing::TempDir() + "shard-live-" + std::to_string(::getpid()) +
                                   "-" + std::to_string(broker.port()) + ".1-of-2.json"};
  // Each pair on its own topics: a checker shard counts another part's node as corrupt.
  const auto fleet = [](int k) {
    return std::vector<std::string>{"--nodes",        "6",
                                    "--shard",        std::to_string(k) + "/2",
                                    "--count",        "20",
                                    "--period",       "20",
                                    "--clock",        "virtual",
                                    "--qos",          "1",
                                    "--topic-prefix", "fleet-" + std::to_string(k)};
  };
  std::vector<std::unique_ptr<Process>> checkers;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> argv{
        SENSORNET_CHECK_BINARY, "--mqtt", address, "--json", "--result", result};
    const auto f = fleet(k);
    argv.insert(argv.end(), f.begin(), f.end());
    if (c.given) argv.insert(argv.end(), {"--session", "check"});
    checkers.push_back(std::make_unique<Process>(argv, ""));
    ASSERT_TRUE(awaitSubscribed(*checkers.back())) << checkers.back()->err;
  }
  std::vector<std::unique_ptr<Process>> feeds;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> argv{SENSORNET_FEED_BINARY, "--seed", "1734400000", "--mqtt", address};
    const auto f = fleet(k);
    argv.insert(argv.end(), f.begin(), f.end());
    if (c.given) argv.insert(argv.end(), {"--client-id", "feed"});
    feeds.push_back(std::make_unique<Process>(argv, ""));
  }
  for (auto& feed : feeds) EXPECT_EQ(feed->waitFor(30s), 0) << feed->err;
  for (int k = 0; k < 2; ++k) {
    Process& checker = *checkers[k];
    const int status = checker.waitFor(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << checker.out << checker.err;
    const auto summary = summaryOf(checker);
    ASSERT_TRUE(summary.is_object()) << checker.out;
    EXPECT_EQ(summary.at("verified"), 60) << checker.out;
    EXPECT_EQ(summary.at("missing"), 0) << checker.out;
  }

  const std::string log = broker.log();
  for (int k = 0; k < 2; ++k) {
    const std::string tag = k == 0 ? ".0-of-2" : ".1-of-2";
    const std::string feedId =
        c.given ? "feed" + tag : "sensornet-feed-" + std::to_string(feeds[k]->pid()) + tag;
    const std::string checkId =
        c.given ? "check" + tag : "sensornet-check-" + std::to_string(checkers[k]->pid()) + tag;
    for (const std::string& id : {feedId, checkId}) {
      EXPECT_NE(log.find(" as " + id + " ("), std::string::npos) << id << "\n" << log;
      // One connection each: a client taken over would have come back.
      EXPECT_EQ(log.find(" as " + id + " ("), log.rfind(" as " + id + " (")) << id << "\n" << log;
    }
  }
  EXPECT_EQ(log.find("already connected"), std::string::npos) << log;

  Process merge({SENSORNET_CHECK_BINARY, "--merge", named[0], named[1], "--json"}, "");
  EXPECT_EQ(merge.waitFor(30s), 0) << merge.out << merge.err;
  const auto merged = summaryOf(merge);
  ASSERT_TRUE(merged.is_object()) << merge.out;
  EXPECT_EQ(merged.at("verified"), 120);
  EXPECT_EQ(merged.at("nodes"), 6);
  for (const std::string& f : named) std::remove(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, ShardLiveTest,
                         ::testing::Values(NamesCase{"one client ID and session for all", true},
                                           NamesCase{"the default client IDs", false}),
                         caseName<NamesCase>);

}  // namespace
}  // namespace sensornet::testing
