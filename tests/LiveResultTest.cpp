// SPDX-License-Identifier: MIT
// sensornet-check --mqtt against a mosquitto broker of its own: the verdict's QoS contract is that
// of the QoS the records came at (the lower of the feed's and the subscription's), named in the
// summary and kept in the --result file, and a merge of that one result gives the live summary
// back, count for count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

struct QosCase {
  const char* name;
  const char* feedQos;
  const char* checkQos;
  bool duplicate;  // a relay at QoS 1 between them repeats one record
  int qos;         // the contract the verdict follows
  int exit;
};

void PrintTo(const QosCase& c, std::ostream* os) { *os << c.name; }

class LiveResultTest : public ::testing::TestWithParam<QosCase> {};

TEST_P(LiveResultTest, TheRecordsQosIsTheContract) {
  const QosCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string port = std::to_string(broker.port());
  std::optional<MqttRelay> relay;
  if (c.duplicate) {
    relay.emplace(broker.port(), "in", "out",
                  std::vector<RelayRule>{{false, 2, 3, {}, RelayAction::kDuplicate, {}}});
    ASSERT_TRUE(relay->ok());
  }
  const std::string result = ::testing::TempDir() + "live-result-" + std::to_string(::getpid()) +
                             "-" + std::to_string(broker.port()) + ".json";
  Process checker({SENSORNET_CHECK_BINARY, "--mqtt", "127.0.0.1:" + port, "--topic-prefix", "out",
                   "--nodes", "3", "--count", "10", "--period", "20", "--clock", "virtual", "--qos",
                   c.checkQos, "--json", "--result", result},
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed({SENSORNET_FEED_BINARY, "--seed", "1734400000", "--nodes", "3", "--count", "10",
                "--period", "20", "--clock", "virtual", "--mqtt", "127.0.0.1:" + port,
                "--topic-prefix", c.duplicate ? "in" : "out", "--qos", c.feedQos},
               "");
  ASSERT_EQ(feed.waitFor(30s), 0) << feed.err;
  const int status = checker.waitFor(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.exit) << checker.err << checker.out;
  const auto live = summaryOf(checker);
  ASSERT_TRUE(live.is_object()) << checker.out;
  EXPECT_EQ(live.at("received"), c.duplicate ? 31 : 30);
  EXPECT_EQ(live.at("duplicates"), c.duplicate ? 1 : 0);
  EXPECT_EQ(live.at("qos"), c.qos);
  EXPECT_TRUE(live.at("rule").get<std::string>().starts_with("QoS " + std::to_string(c.qos)))
      << live.at("rule");

  // The result merged alone is the live summary again, judged by the same contract.
  Process merge({SENSORNET_CHECK_BINARY, "--merge", result, "--json"}, "");
  const int merged = merge.waitFor(30s);
  ASSERT_TRUE(WIFEXITED(merged)) << merged;
  EXPECT_EQ(WEXITSTATUS(merged), c.exit) << merge.err;
  const auto m = nlohmann::ordered_json::parse(merge.out);
  ASSERT_EQ(m.size(), live.size()) << merge.out;
  for (const auto& [key, value] : live.items()) {
    if (key == "rate") continue;  // of the time to the millisecond the result keeps exactly
    EXPECT_EQ(m.at(key), value) << key;
  }
  std::remove(result.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Qos, LiveResultTest,
    ::testing::Values(QosCase{"published at 0 subscribed at 2", "0", "2", false, 0, 0},
                      QosCase{"published at 2 subscribed at 1", "2", "1", false, 1, 0},
                      QosCase{"published and subscribed at 2", "2", "2", false, 2, 0},
                      // The relay republishes at QoS 1: a duplicate it makes is allowed.
                      QosCase{"relayed at 1 subscribed at 2", "2", "2", true, 1, 0}),
    caseName<QosCase>);

}  // namespace
}  // namespace sensornet::testing
