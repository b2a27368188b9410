// SPDX-License-Identifier: MIT
// A fleet over MQTT against a real mosquitto broker on a free loopback port: each node's records
// on its own topic, replayed from the node's own seed, and the notifications naming their node
// and data set.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FeedReplay.h"
#include "Generation.h"
#include "JsonRecordCheck.h"
#include "MosquittoBroker.h"
#include "MqttSubscriber.h"
#include "Notification.h"
#include "Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = sensornet::testing::Json;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Nodes 4 to 7 of seed S, five data sets each, at QoS 1: node j's records arrive on
// "fleet/Nj/data" and nowhere else, each the generation of a std::mt19937 of seed S + j - 1
// alone; every matching data set gives one notification {"node":"Nj","seq":i, ...its match}.
TEST(FleetMqttTest, EachNodeOnItsOwnTopicReplaysItsOwnSeed) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "fleet-sub", "#");
  ASSERT_TRUE(subscriber.ok());
  constexpr std::uint32_t kSeed = 1734400000;
  constexpr std::uint32_t kFirst = 4;
  constexpr std::uint32_t kLast = 7;
  constexpr std::uint64_t kCount = 5;
  Process feed({SENSORNET_FEED_BINARY, "--seed", std::to_string(kSeed), "--nodes", "4-7", "--count",
                std::to_string(kCount), "--period", "0", "--clock", "virtual", "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port()), "--topic-prefix", "fleet", "--qos",
                "1", "--criterion", "temperature > 50"},
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  EXPECT_EQ(feed.out, "");
  const auto isData = [](const std::string& topic) {
    return topic.size() > 5 && topic.compare(topic.size() - 5, 5, "/data") == 0;
  };
  ASSERT_TRUE(subscriber.waitUntil(
      [&](const std::vector<ReceivedMessage>& m) {
        std::size_t data = 0;
        for (const ReceivedMessage& r : m) data += isData(r.topic) ? 1 : 0;
        return data >= (kLast - kFirst + 1) * kCount;
      },
      10s));
  subscriber.waitQuiet(300ms, 3s);

  // Every data topic is one of the fleet's; first arrival of each (node, seq) kept.
  std::map<std::pair<std::string, std::uint64_t>, json> records;
  for (const ReceivedMessage& r : subscriber.messages()) {
    if (!isData(r.topic)) continue;
    const json record = json::parse(r.payload);
    EXPECT_EQ(r.topic, "fleet/" + record.at("node").get<std::string>() + "/data");
    records.emplace(
        std::pair(record.at("node").get<std::string>(), record.at("seq").get<std::uint64_t>()),
        record);
  }
  ASSERT_EQ(records.size(), (kLast - kFirst + 1) * kCount);
  std::vector<json> expectedNotifications;
  for (std::uint32_t j = kFirst; j <= kLast; ++j) {
    const auto seed = static_cast<std::uint32_t>(std::uint64_t{kSeed} + j - 1);
    std::string node(1, 'N');
    node += std::to_string(j);
    std::mt19937 rng(seed);
    Notification replay;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      replay.generate(rng, virtualStamp(kSeed, i, 0));
      const auto found = records.find({node, i});
      ASSERT_NE(found, records.end()) << node << " " << i;
      // Under period 0 no node is offset: the stamp is the fleet's seed * 1000 + i * 1000 ms.
      expectRecordOfReplay(found->second, i, seed, node, virtualStamp(kSeed, i, 0), replay);
      if (found->second.at("match").is_null()) continue;
      json expected = {{"node", node}, {"seq", i}};
      for (const auto& [key, value] : found->second.at("match").items()) expected[key] = value;
      expectedNotifications.push_back(expected);
    }
  }
  std::map<std::pair<std::string, std::uint64_t>, json> received;
  for (const std::string& n : subscriber.payloads("fleet/N3/notification")) {
    const json notification = json::parse(n);
    EXPECT_EQ(n.rfind(R"({"node":"N)", 0), 0U) << n;
    std::vector<std::string> keys = keysOf(notification);
    keys.resize(3);
    EXPECT_EQ(keys, (std::vector<std::string>{"node", "seq", "subscriber"}));
    received.emplace(std::pair(notification.at("node").get<std::string>(),
                               notification.at("seq").get<std::uint64_t>()),
                     notification);
  }
  std::vector<json> got;
  got.reserve(received.size());
  for (const auto& [key, n] : received) got.push_back(n);
  EXPECT_EQ(got, expectedNotifications);
  EXPECT_GT(expectedNotifications.size(), 0U);
}

// Whether `line` has the shape `shape`, where "%u" stands for one or more digits and "%f" for
// digits, a point and one digit; the texts they stood for go to `numbers`, in order.
bool hasShape(std::string_view line, std::string_view shape, std::vector<std::string>& numbers) {
  numbers.clear();
  const auto digits = [&]() {
    std::size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    return n;
  };
  while (!shape.empty()) {
    if (shape.starts_with("%u") || shape.starts_with("%f")) {
      std::size_t n = digits();
      if (n == 0) return false;
      if (shape[1] == 'f') {
        if (n + 2 > line.size() || line[n] != '.' || line[n + 1] < '0' || line[n + 1] > '9')
          return false;
        n += 2;
      }
      numbers.emplace_back(line.substr(0, n));
      line.remove_prefix(n);
      shape.remove_prefix(2);
      continue;
    }
    if (line.empty() || line.front() != shape.front()) return false;
    line.remove_prefix(1);
    shape.remove_prefix(1);
  }
  return line.empty();
}

// The lines of `text`, each split off at its newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// With --progress: lines of a second while it runs, each with the data sets produced so far, and
// one summary at the end with the nodes, the data sets and what became of them; without it (and
// standard error no terminal) standard error stays empty.
TEST(FleetProgressTest, ProgressLinesAndTheSummary) {
  {
    // Two nodes at 600 ms: due at 0, 0.3, 0.6, ..., 1.5 s, so the run lasts over a second.
    Process feed({SENSORNET_FEED_BINARY, "--nodes", "2", "--period", "600", "--count", "3",
                  "--format", "jsonl", "--progress"},
                 "");
    const int status = feed.waitFor(30s);
    ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
    const std::vector<std::string> lines = linesOf(feed.err);
    ASSERT_GE(lines.size(), 2U) << feed.err;
    std::vector<std::string> numbers;
    std::uint64_t produced = 0;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
      ASSERT_TRUE(hasShape(lines[k], "sensornet-feed: progress: %u produced, %f/s", numbers))
          << feed.err;
      const std::uint64_t now = std::stoull(numbers[0]);
      EXPECT_GE(now, produced);
      EXPECT_LE(now, 6U);
      produced = now;
    }
    // The summary comes last.
    ASSERT_TRUE(hasShape(lines.back(),
                         "sensornet-feed: 2 nodes, 6 data sets in %f s (%f/s), 6 written", numbers))
        << feed.err;
    EXPECT_GE(std::stod(numbers[0]), 1.5);
  }
  {
    Process feed({SENSORNET_FEED_BINARY, "--nodes", "2", "--period", "0", "--count", "3",
                  "--format", "jsonl"},
                 "");
    const int status = feed.waitFor(30s);
    ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
    EXPECT_EQ(feed.err, "");
  }
  {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.ok()) << broker.error();
    Process feed({SENSORNET_FEED_BINARY, "--nodes", "3", "--period", "0", "--count", "4",
                  "--format", "jsonl", "--progress", "--mqtt",
                  "127.0.0.1:" + std::to_string(broker.port()), "--qos", "1"},
                 "");
    const int status = feed.waitFor(30s);
    ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
    std::vector<std::string> numbers;
    std::size_t summaries = 0;
    for (const std::string& line : linesOf(feed.err)) {
      summaries += hasShape(line,
                            "sensornet-feed: 3 nodes, 12 data sets in %f s (%f/s), 12 "
                            "acknowledged, 0 dropped, 0 refused",
                            numbers)
                       ? 1
                       : 0;
    }
    EXPECT_EQ(summaries, 1U) << feed.err;
  }
}

}  // namespace
}  // namespace sensornet::testing
