// SPDX-License-Identifier: MIT
// A fleet over MQTT against a real mosquitto broker on a free loopback port: each node's records
// on its own topic, replayed from the node's own seed, and the notifications naming their node
// and data set.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/Generation.h"
#include "src/Notification.h"
#include "testing/CaseName.h"
#include "testing/FeedReplay.h"
#include "testing/FeedSummary.h"
#include "testing/HttpGet.h"
#include "testing/JsonRecordCheck.h"
#include "testing/MosquittoBroker.h"
#include "testing/MqttSubscriber.h"
#include "testing/Process.h"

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
// standard error no terminal) the summary alone.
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
    // No progress lines, but the summary still: it is what a CI log keeps of the run.
    const FeedSummary summary = splitFeedSummary(feed.err);
    EXPECT_TRUE(summary.found) << feed.err;
    EXPECT_EQ(summary.summary, "2 nodes, 6 data sets, 6 written");
    EXPECT_EQ(summary.before + summary.after, "") << feed.err;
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

// `before`, the number, `after`: built by appending, which GCC 12 does not misread as
// overlapping copies the way it does a literal + std::string.
std::string text(const char* before, std::uint64_t number, const char* after) {
  return std::string(before).append(std::to_string(number)).append(after);
}

// Nodes 3 to 9 over three connections: the broker's own log names each client that connected and
// each PUBLISH it received with its client's ID, so it shows three distinct clients "ids-1" to
// "ids-3", each connected once, and node j's records coming only from client (j - 3) mod 3 + 1.
TEST(FleetMqttTest, EachConnectionIsAClientOfItsOwnAndCarriesItsNodes) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process feed(
      {SENSORNET_FEED_BINARY, "--seed", "7", "--nodes", "3-9", "--connections", "3", "--count", "4",
       "--period", "0", "--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--topic-prefix",
       "ids", "--client-id", "ids", "--qos", "1"},
      "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  std::map<std::string, int> connects;                // client ID -> connections
  std::map<std::string, std::set<std::string>> from;  // topic -> client IDs that sent it
  std::size_t records = 0;
  for (const std::string& line : linesOf(broker.log())) {
    // "1734400000: New client connected from 127.0.0.1:40000 as ids-2 (p5, c1, k30)."
    if (const std::size_t at = line.find(" as ");
        line.find("New client connected") != std::string::npos && at != std::string::npos) {
      const std::size_t end = line.find(' ', at + 4);
      ++connects[line.substr(at + 4, end - at - 4)];
    }
    // "1734400000: Received PUBLISH from ids-2 (d0, q1, r0, m1, 'ids/N4/data', ... (1234 bytes))"
    const std::string received = "Received PUBLISH from ";
    if (const std::size_t at = line.find(received); at != std::string::npos) {
      const std::size_t idStart = at + received.size();
      const std::string id = line.substr(idStart, line.find(' ', idStart) - idStart);
      const std::size_t quote = line.find('\'');
      const std::string topic = line.substr(quote + 1, line.find('\'', quote + 1) - quote - 1);
      from[topic].insert(id);
      records += topic.ends_with("/data") ? 1 : 0;
    }
  }
  EXPECT_EQ(connects, (std::map<std::string, int>{{"ids-1", 1}, {"ids-2", 1}, {"ids-3", 1}}))
      << broker.log();
  EXPECT_EQ(records, 7U * 4U);
  for (std::uint32_t j = 3; j <= 9; ++j) {
    const std::string topic = text("ids/N", j, "/data");
    EXPECT_EQ(from[topic], std::set<std::string>{text("ids-", (j - 3) % 3 + 1, "")}) << topic;
  }
}

// The short options of the field's MQTT tools: -h the host, -p the port of an address without
// one, -i the client ID, -q the QoS; the run publishes as the long options would.
TEST(FleetMqttTest, TheShortOptionsOfTheFieldReachTheBroker) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process feed({SENSORNET_FEED_BINARY, "--seed", "7", "--nodes", "2", "--connections", "2", "-n",
                "3", "--period", "0", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
                "short", "-q", "1"},
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  EXPECT_NE(feed.err.find("2 nodes, 6 data sets in "), std::string::npos) << feed.err;
  EXPECT_NE(feed.err.find(", 6 acknowledged, 0 dropped, 0 refused"), std::string::npos) << feed.err;
  std::set<std::string> clients;
  for (const std::string& line : linesOf(broker.log()))
    if (const std::size_t at = line.find(" as ");
        line.find("New client connected") != std::string::npos && at != std::string::npos)
      clients.insert(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
  EXPECT_EQ(clients, (std::set<std::string>{"short-1", "short-2"})) << broker.log();
}

// Each connection takes one open file: under a hard limit of 164 (prlimit, which the feed's own
// raise cannot pass), 100 connections (the most that limit takes, less the 64 kept for other
// files) all come up and deliver. A client that kept libmosquitto's wake-up socket pair would
// take three, and the run would fail for want of files.
TEST(FleetMqttTest, EachConnectionTakesOneOpenFile) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "files-subscriber", "files/+/data");
  ASSERT_TRUE(subscriber.ok());
  Process feed({"/usr/bin/prlimit",
                "--nofile=164:164",
                "--",
                SENSORNET_FEED_BINARY,
                "--seed",
                "5",
                "--nodes",
                "100",
                "--connections",
                "100",
                "--connect-rate",
                "1000",
                "--count",
                "2",
                "--period",
                "100",
                "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port()),
                "--topic-prefix",
                "files",
                "--qos",
                "1",
                "--criterion",
                "xxxx"},
               "");
  const int status = feed.waitFor(60s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  EXPECT_TRUE(subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) { return m.size() >= 200; }, 30s));
  std::set<std::string> topics;
  for (const ReceivedMessage& r : subscriber.messages()) topics.insert(r.topic);
  EXPECT_EQ(topics.size(), 100U);
  // One more connection than the limit takes is a usage error, before any is made.
  Process beyond(
      {"/usr/bin/prlimit", "--nofile=164:164", "--", SENSORNET_FEED_BINARY, "--nodes", "101",
       "--connections", "101", "--mqtt", "127.0.0.1:" + std::to_string(broker.port())},
      "");
  EXPECT_TRUE(exitedWith(beyond.waitFor(30s), 2)) << beyond.err;
  EXPECT_NE(beyond.err.find("need more open files than the limit of 164"), std::string::npos)
      << beyond.err;
}

// 200 nodes on 200 connections at QoS 1 through a broker restart (with persistence, and a
// subscriber whose session the broker keeps): every (node, seq) arrives, duplicates of the
// messages the broker took before the restart aside; every connection is lost and comes back,
// and the 200 reconnections are spread out, not all in one instant (the feed says each one on
// standard error as it happens, and this test notes when each line arrives).
TEST(FleetMqttTest, TwoHundredConnectionsComeBackSpreadAfterABrokerRestart) {
  BrokerOptions options;
  options.persistence = true;
  // The subscriber's backlog after the restart is more than the default 1000 messages.
  options.settings = {"max_queued_messages 0"};
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "spread-subscriber", "spread/+/data");
  ASSERT_TRUE(subscriber.ok());
  constexpr std::uint32_t kNodes = 200;
  constexpr std::uint64_t kCount = 12;
  Process feed({SENSORNET_FEED_BINARY,
                "--seed",
                "11",
                "--nodes",
                std::to_string(kNodes),
                "--connections",
                std::to_string(kNodes),
                "--count",
                std::to_string(kCount),
                "--period",
                "500",
                "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port()),
                "--topic-prefix",
                "spread",
                "--client-id",
                "spread",
                "--qos",
                "1",
                "--drain-timeout",
                "30",
                "--criterion",
                "xxxx"},
               "");
  ASSERT_TRUE(subscriber.waitUntil(
      [&](const std::vector<ReceivedMessage>& m) { return m.size() >= kNodes * 3; }, 45s));
  broker.stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker.start()) << broker.error();

  // When each "reconnected connection k of 200" line arrives.
  std::map<std::string, std::chrono::steady_clock::time_point> back;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t seen = 0;
  while (feed.running() && std::chrono::steady_clock::now() < deadline) {
    feed.readFor(5ms);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t at = feed.err.find("reconnected connection ", seen); at != std::string::npos;
         at = feed.err.find("reconnected connection ", at + 1)) {
      const std::size_t end = feed.err.find(" of ", at);
      if (end == std::string::npos || feed.err.find('\n', at) == std::string::npos) break;
      back.emplace(feed.err.substr(at, end - at), now);
      seen = at + 1;
    }
  }
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  EXPECT_EQ(back.size(), kNodes) << feed.err;
  ASSERT_FALSE(back.empty());
  auto first = back.begin()->second;
  auto last = first;
  for (const auto& [name, when] : back) {
    first = std::min(first, when);
    last = std::max(last, when);
  }
  EXPECT_GT(last - first, 100ms);

  subscriber.waitUntil(
      [&](const std::vector<ReceivedMessage>& m) {
        std::set<std::pair<std::string, std::uint64_t>> got;
        for (const ReceivedMessage& r : m) {
          const json record = json::parse(r.payload);
          got.emplace(record.at("node").get<std::string>(), record.at("seq").get<std::uint64_t>());
        }
        return got.size() == kNodes * kCount;
      },
      30s);
  std::set<std::pair<std::string, std::uint64_t>> got;
  for (const ReceivedMessage& r : subscriber.messages()) {
    const json record = json::parse(r.payload);
    EXPECT_EQ(r.topic,
              std::string("spread/").append(record.at("node").get<std::string>()).append("/data"));
    got.emplace(record.at("node").get<std::string>(), record.at("seq").get<std::uint64_t>());
  }
  for (std::uint32_t j = 1; j <= kNodes; ++j)
    for (std::uint64_t i = 0; i < kCount; ++i)
      EXPECT_EQ(got.count({text("N", j, ""), i}), 1U) << "N" << j << " " << i;
  // No line about drops; the summary counts none.
  const FeedSummary summary = splitFeedSummary(feed.err);
  EXPECT_TRUE(summary.found) << feed.err;
  EXPECT_EQ((summary.before + summary.after).find("dropped"), std::string::npos) << feed.err;
  EXPECT_NE(summary.summary.find(", 0 dropped, 0 refused"), std::string::npos) << feed.err;
}

// A broker that takes few clients and closes the connection of any more at once (mosquitto's
// max_connections, which its fixture's first probe of the port may leave one short): the run does
// not hang on the connections that never come up, their nodes' data sets wait in their queues,
// and the drain timeout ends the run with status 1, naming what was not acknowledged.
TEST(FleetMqttTest, ConnectionsThatNeverComeUpEndTheRunAtTheDrainTimeout) {
  BrokerOptions options;
  options.settings = {"max_connections 2"};
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process feed(
      {SENSORNET_FEED_BINARY, "--seed", "3", "--nodes", "4", "--connections", "4", "--count", "2",
       "--period", "0", "--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--qos", "1",
       "--drain-timeout", "3", "--criterion", "xxxx"},
      "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << " " << feed.err << broker.log();
  EXPECT_NE(broker.log().find("max_connections exceeded"), std::string::npos) << broker.log();
  EXPECT_NE(feed.err.find(" messages not acknowledged by the broker 127.0.0.1:" +
                          std::to_string(broker.port()) + " within the drain timeout of 3 s"),
            std::string::npos)
      << feed.err;
  // And why: the connections the broker closed at once are named, as one run, with the cause.
  // "connections 3-4"; mosquitto's count of its clients may be one off either way (the probe of
  // the port; a client it has not yet counted), so "connections 2-4" or "connection 4" too.
  const std::string cause =
      " of 4 never came up at the broker 127.0.0.1:" + std::to_string(broker.port()) +
      ": the connection ended before any answer to CONNECT (";
  const std::size_t at = feed.err.find(cause);
  ASSERT_NE(at, std::string::npos) << feed.err;
  const std::size_t line = feed.err.rfind('\n', at) + 1;  // npos + 1 = 0
  const std::string which = feed.err.substr(line, at - line);
  EXPECT_TRUE(which == "sensornet-feed: error: connections 3-4" ||
              which == "sensornet-feed: error: connections 2-4" ||
              which == "sensornet-feed: error: connection 4")
      << feed.err;
  EXPECT_EQ(feed.err.find("never came up", at + cause.size()), std::string::npos) << feed.err;
}

// A stop asks for no more connections: the drain does not wait for those not yet opened, and
// the run names them as such, then ends by the signal.
TEST(FleetMqttTest, AStopOpensNoMoreConnections) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  // The third connection 10 s after the second, the fourth 20 s after it; the nodes' first data
  // sets at 0, 20, 40 and 60 s (a period of 80 s spread over four nodes), so at the stop nothing
  // waits for the third and fourth: only their first attempts could hold the drain.
  Process feed({SENSORNET_FEED_BINARY, "--nodes", "4", "--connections", "4", "--connect-rate",
                "0.1", "--period", "80000", "--mqtt", "127.0.0.1:" + std::to_string(broker.port()),
                "--client-id", "early", "--drain-timeout", "30"},
               "");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (broker.log().find(" as early-2 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    feed.readFor(20ms);
  ASSERT_NE(broker.log().find(" as early-2 "), std::string::npos) << broker.log() << feed.err;
  const auto sent = std::chrono::steady_clock::now();
  ::kill(feed.pid(), SIGTERM);
  const int status = feed.waitFor(30s);
  // The drain of connections 1 and 2 and the clean disconnect, not 10 s for the third.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << feed.err;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " " << feed.err;
  EXPECT_NE(feed.err.find("sensornet-feed: error: connections 3-4 of 4 never came up at the "
                          "broker 127.0.0.1:" +
                          std::to_string(broker.port()) + ": not opened before the run ended\n"),
            std::string::npos)
      << feed.err;
  EXPECT_EQ(broker.log().find(" as early-3 "), std::string::npos) << broker.log();
}

// A broker that takes the first connections and then stops answering (stalled with SIGSTOP
// before the third connection's turn, its socket still taking the TCP handshake): the third
// connection's CONNECT goes unanswered, and the run names that, with the time it waited, instead
// of only what was not acknowledged.
TEST(FleetMqttTest, AConnectionWhoseConnectIsNeverAnsweredIsNamed) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  // The second connection at once, the third 4 s later (0.25 a second): time for the test to see
  // the second come up and stall the broker, on a loaded machine too.
  Process feed(
      {SENSORNET_FEED_BINARY, "--nodes", "3", "--connections", "3", "--connect-rate", "0.25",
       "--count", "2", "--period", "0", "--mqtt", "127.0.0.1:" + std::to_string(broker.port()),
       "--client-id", "silent", "--drain-timeout", "7"},
      "");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (broker.log().find(" as silent-2 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    feed.readFor(20ms);
  ASSERT_NE(broker.log().find(" as silent-2 "), std::string::npos) << broker.log() << feed.err;
  ASSERT_EQ(broker.log().find(" as silent-3 "), std::string::npos) << broker.log();
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  const int status = feed.waitFor(30s);
  ::kill(broker.pid(), SIGCONT);
  EXPECT_TRUE(exitedWith(status, 1)) << status << " " << feed.err;
  const std::string head =
      "sensornet-feed: error: connection 3 of 3 never came up at the broker "
      "127.0.0.1:" +
      std::to_string(broker.port()) + ": no answer to CONNECT within %f s";
  std::vector<std::string> numbers;
  bool named = false;
  for (const std::string& line : linesOf(feed.err))
    if (!named) named = hasShape(line, head, numbers);
  ASSERT_TRUE(named) << feed.err;
  // Opened at 4 s, the drain ending at 7 s: about 3 s of waiting.
  EXPECT_GE(std::stod(numbers[0]), 1.0) << feed.err;
  EXPECT_LE(std::stod(numbers[0]), 7.0) << feed.err;
  EXPECT_EQ(feed.err.find("connections 1"), std::string::npos) << feed.err;
  EXPECT_EQ(feed.err.find("connection 2 "), std::string::npos) << feed.err;
}

// What a broker's log says of its clients: each client ID with the addresses it connected from
// ("1734400000: New client connected from 127.0.0.3:40000 as list-2 (p5, c1, k30)."), and for
// each topic the client IDs that published to it ("Received PUBLISH from list-2 (d0, q1, r0, m1,
// 'list/N4/data', ... (1234 bytes))").
struct BrokerLog {
  std::map<std::string, std::vector<std::string>> connectedFrom;
  std::map<std::string, std::set<std::string>> publishers;
  std::size_t records = 0;
};

BrokerLog readBrokerLog(const std::string& log) {
  BrokerLog out;
  for (const std::string& line : linesOf(log)) {
    const std::string connected = "New client connected from ";
    if (const std::size_t from = line.find(connected), at = line.find(" as ");
        from != std::string::npos && at != std::string::npos) {
      const std::size_t host = from + connected.size();
      const std::size_t end = line.find(' ', at + 4);
      out.connectedFrom[line.substr(at + 4, end - at - 4)].push_back(
          line.substr(host, line.rfind(':', at) - host));
    }
    const std::string received = "Received PUBLISH from ";
    if (const std::size_t at = line.find(received); at != std::string::npos) {
      const std::size_t idStart = at + received.size();
      const std::string id = line.substr(idStart, line.find(' ', idStart) - idStart);
      const std::size_t quote = line.find('\'');
      const std::string topic = line.substr(quote + 1, line.find('\'', quote + 1) - quote - 1);
      out.publishers[topic].insert(id);
      out.records += topic.ends_with("/data") ? 1 : 0;
    }
  }
  return out;
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Nodes 1 to 8 over seven connections to a list of three brokers: connection k (from 1) is a
// client of broker (k - 1) mod 3 alone, connected once there and nowhere else, and node j's
// records reach only the broker of its connection (j - 1) mod 7 + 1, each record once. The
// summary gives the connections up at each address.
TEST(FleetMqttTest, ABrokerListTakesConnectionKAtAddressKModA) {
  MosquittoBroker a, b, c;
  for (const MosquittoBroker* broker : {&a, &b, &c}) ASSERT_TRUE(broker->ok()) << broker->error();
  const std::vector<const MosquittoBroker*> brokers = {&a, &b, &c};
  Process feed({SENSORNET_FEED_BINARY, "--seed", "9", "--nodes", "8", "--connections", "7",
                "--count", "3", "--period", "0", "--mqtt",
                loopback(a.port()) + "," + loopback(b.port()) + "," + loopback(c.port()),
                "--topic-prefix", "list", "--client-id", "list", "--qos", "1"},
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  std::size_t records = 0;
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    const BrokerLog log = readBrokerLog(brokers[i]->log());
    std::map<std::string, std::vector<std::string>> expected;
    for (std::uint32_t k = 1; k <= 7; ++k)
      if ((k - 1) % 3 == i) expected[text("list-", k, "")] = {"127.0.0.1"};
    EXPECT_EQ(log.connectedFrom, expected) << i << ": " << brokers[i]->log();
    for (std::uint32_t j = 1; j <= 8; ++j) {
      const std::uint32_t k = (j - 1) % 7 + 1;
      const auto found = log.publishers.find(text("list/N", j, "/data"));
      if ((k - 1) % 3 == i) {
        ASSERT_NE(found, log.publishers.end()) << j;
        EXPECT_EQ(found->second, std::set<std::string>{text("list-", k, "")});
      } else {
        EXPECT_EQ(found, log.publishers.end()) << j << " at broker " << i;
      }
    }
    records += log.records;
  }
  EXPECT_EQ(records, 8U * 3U);
  const FeedSummary summary = splitFeedSummary(feed.err);
  ASSERT_TRUE(summary.found) << feed.err;
  EXPECT_EQ(summary.summary,
            "8 nodes, 24 data sets, 24 acknowledged, 0 dropped, 0 refused, "
            "connections up at the end 7/7 (" +
                loopback(a.port()) + " 3/3, " + loopback(b.port()) + " 2/2, " + loopback(c.port()) +
                " 2/2)");
}

// --source-address 127.0.0.2-127.0.0.5 with two brokers: each broker's log shows connection k
// (from 1) arriving from 127.0.0.(2 + (k - 1) mod 4), at broker (k - 1) mod 2; the two lists
// pair every source with every broker.
TEST(FleetMqttTest, EachConnectionLeavesFromSourceKModS) {
  MosquittoBroker a, b;
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  Process feed({SENSORNET_FEED_BINARY, "--nodes", "10", "--connections", "10", "--count", "1",
                "--period", "0", "--mqtt", loopback(a.port()) + "," + loopback(b.port()),
                "--source-address", "127.0.0.2-127.0.0.5", "--client-id", "src", "--qos", "1"},
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  const BrokerLog logA = readBrokerLog(a.log());
  const BrokerLog logB = readBrokerLog(b.log());
  std::map<std::string, std::vector<std::string>> expectedA, expectedB;
  for (std::uint32_t k = 1; k <= 10; ++k)
    ((k - 1) % 2 == 0 ? expectedA
                      : expectedB)[text("src-", k, "")] = {text("127.0.0.", 2 + (k - 1) % 4, "")};
  EXPECT_EQ(logA.connectedFrom, expectedA) << a.log();
  EXPECT_EQ(logB.connectedFrom, expectedB) << b.log();
  EXPECT_EQ(logA.records + logB.records, 10U);
}

// The usage errors of --source-address, found before any data set and without any broker to
// reach: exit 2, naming the option and what is wrong.
struct SourceUsageCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class SourceAddressUsageTest : public ::testing::TestWithParam<SourceUsageCase> {};

// An address the machine lacks is refused by name before anything is sent: ::1 inside a network
// namespace of the test's own, whose loopback is down and holds no address (root only).
TEST(SourceAddressTest, AnAddressTheMachineLacksIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  Process feed({"/usr/bin/unshare", "--net", SENSORNET_FEED_BINARY, "--mqtt", "[::1]:1",
                "--connections", "2", "--nodes", "2", "-n", "1", "--source-address", "::1"},
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 2)) << status << " " << feed.err;
  EXPECT_EQ(feed.out, "");
  EXPECT_EQ(feed.err,
            "sensornet-feed: error: --source-address: ::1 is not an address of this machine "
            "(Cannot assign requested address)\ntry --help\n");
}

TEST_P(SourceAddressUsageTest, IsAUsageError) {
  std::vector<std::string> argv = {SENSORNET_FEED_BINARY, "--count", "1", "--nodes", "2"};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  Process feed(argv, "");
  const int status = feed.waitFor(30s);
  EXPECT_TRUE(exitedWith(status, 2)) << status << " " << feed.err;
  EXPECT_EQ(feed.out, "");
  EXPECT_EQ(feed.err,
            std::string("sensornet-feed: error: ") + GetParam().message + "\ntry --help\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceAddressUsageTest,
    ::testing::Values(
        SourceUsageCase{"without mqtt",
                        {"--format", "jsonl", "--source-address", "127.0.0.2"},
                        "--source-address: only with --mqtt"},
        SourceUsageCase{"a malformed list",
                        {"--mqtt", "127.0.0.1:1", "--source-address", "127.0.0.2-127.0.0"},
                        "--source-address: the item 1 of the list, '127.0.0.2-127.0.0', is not "
                        "an IPv4 or IPv6 address range (127.0.0.2, ::1, or FIRST-LAST)"},
        SourceUsageCase{"another family than the broker",
                        {"--mqtt", "127.0.0.1:1,[::1]:1", "--connections", "2", "--source-address",
                         "127.0.0.2"},
                        "--source-address: 127.0.0.2 is IPv4 and cannot reach the broker "
                        "[::1]:1"}),
    caseName<SourceUsageCase>);

// The first port of `text` after "metrics at http://127.0.0.1:", 0 when it has none yet.
int metricsPort(const std::string& text) {
  const std::string at = "metrics at http://127.0.0.1:";
  const std::size_t found = text.find(at);
  if (found == std::string::npos || text.find('/', found + at.size()) == std::string::npos)
    return 0;
  return std::stoi(text.substr(found + at.size()));
}

// The value of the sample `name` in a scrape of 127.0.0.1:`port`; -1 when there is none.
double scraped(int port, const std::string& name) {
  const auto answer = httpGet(port, "/metrics");
  if (!answer || answer->status != 200) return -1;
  for (const std::string& line : linesOf(answer->body))
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  return -1;
}

// Two brokers at QoS 1; the second is stopped and started again while the feed runs. Only the
// second's connections (2, 4, 6 of 6) are lost and come back, each to that broker; the first's
// stay up; the per-address gauge of --metrics follows; every record of every node arrives at the
// broker of its connection, none lost.
TEST(FleetMqttTest, OneBrokerOfTheListRestartsAndOnlyItsConnectionsComeBack) {
  BrokerOptions options;
  options.persistence = true;
  options.settings = {"max_queued_messages 0"};
  MosquittoBroker a(options), b(options);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  MqttSubscriber atA(a.port(), "restart-sub-a", "restart/+/data");
  MqttSubscriber atB(b.port(), "restart-sub-b", "restart/+/data");
  ASSERT_TRUE(atA.ok());
  ASSERT_TRUE(atB.ok());
  constexpr std::uint32_t kNodes = 6;
  constexpr std::uint64_t kCount = 24;
  Process feed({SENSORNET_FEED_BINARY,
                "--seed",
                "4",
                "--nodes",
                std::to_string(kNodes),
                "--connections",
                std::to_string(kNodes),
                "--count",
                std::to_string(kCount),
                "--period",
                "250",
                "--mqtt",
                loopback(a.port()) + "," + loopback(b.port()),
                "--topic-prefix",
                "restart",
                "--client-id",
                "restart",
                "--qos",
                "1",
                "--drain-timeout",
                "30",
                "--criterion",
                "xxxx",
                "--metrics",
                "0",
                "--metrics-linger",
                "0"},
               "");
  const auto waitFor = [&](const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && feed.running() && std::chrono::steady_clock::now() < deadline)
      feed.readFor(20ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return metricsPort(feed.err) != 0; }, 20s)) << feed.err;
  const int port = metricsPort(feed.err);
  const std::string gaugeA =
      "sensornet_feed_broker_connections_up{broker=\"" + loopback(a.port()) + "\"}";
  const std::string gaugeB =
      "sensornet_feed_broker_connections_up{broker=\"" + loopback(b.port()) + "\"}";
  ASSERT_TRUE(
      waitFor([&] { return scraped(port, gaugeA) == 3 && scraped(port, gaugeB) == 3; }, 20s))
      << feed.err;
  ASSERT_TRUE(
      atB.waitUntil([](const std::vector<ReceivedMessage>& m) { return m.size() >= 6; }, 20s));
  b.stop();
  // The second broker's three connections lost, the first's still up.
  ASSERT_TRUE(waitFor([&] { return scraped(port, gaugeB) == 0; }, 20s)) << feed.err;
  EXPECT_EQ(scraped(port, gaugeA), 3) << feed.err;
  ASSERT_TRUE(b.start()) << b.error();
  ASSERT_TRUE(waitFor([&] { return scraped(port, gaugeB) == 3; }, 60s)) << feed.err;
  const int status = feed.waitFor(60s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;

  std::set<std::string> lost, back;
  for (const std::string& line : linesOf(feed.err)) {
    if (line.starts_with("sensornet-feed: lost ")) lost.insert(line.substr(0, line.find(" (")));
    if (line.starts_with("sensornet-feed: reconnected ")) back.insert(line);
  }
  std::set<std::string> expectedLost, expectedBack;
  for (const std::uint32_t k : {2U, 4U, 6U}) {
    expectedLost.insert(text("sensornet-feed: lost connection ", k, " of 6 to the broker ") +
                        loopback(b.port()));
    expectedBack.insert(text("sensornet-feed: reconnected connection ", k, " of 6 to the broker ") +
                        loopback(b.port()));
  }
  EXPECT_EQ(lost, expectedLost) << feed.err;
  EXPECT_EQ(back, expectedBack) << feed.err;
  // Each client ID of the first broker connected there once; each of the second twice there
  // (its log runs on over the restart), before and after; none at the other.
  const BrokerLog logA = readBrokerLog(a.log());
  const BrokerLog logB = readBrokerLog(b.log());
  std::map<std::string, std::size_t> connectsA, connectsB;
  for (const auto& [id, from] : logA.connectedFrom) connectsA[id] = from.size();
  for (const auto& [id, from] : logB.connectedFrom) connectsB[id] = from.size();
  EXPECT_EQ(connectsA,
            (std::map<std::string, std::size_t>{
                {"restart-1", 1}, {"restart-3", 1}, {"restart-5", 1}, {"restart-sub-a", 1}}))
      << a.log();
  EXPECT_EQ(connectsB["restart-2"], 2U) << b.log();
  EXPECT_EQ(connectsB["restart-4"], 2U) << b.log();
  EXPECT_EQ(connectsB["restart-6"], 2U) << b.log();
  EXPECT_EQ(
      connectsB.count("restart-1") + connectsB.count("restart-3") + connectsB.count("restart-5"),
      0U)
      << b.log();

  // Every (node, seq), each at the broker of its connection: node j on connection j, at the
  // first broker for odd j.
  const auto arrived = [](const std::vector<ReceivedMessage>& messages) {
    std::set<std::pair<std::string, std::uint64_t>> got;
    for (const ReceivedMessage& r : messages) {
      const json record = json::parse(r.payload);
      got.emplace(record.at("node").get<std::string>(), record.at("seq").get<std::uint64_t>());
    }
    return got;
  };
  // Half the nodes at each broker.
  const auto complete = [&arrived](const std::vector<ReceivedMessage>& m) {
    return arrived(m).size() >= kNodes / 2 * kCount;
  };
  atA.waitUntil(complete, 30s);
  atB.waitUntil(complete, 30s);
  const auto gotA = arrived(atA.messages());
  const auto gotB = arrived(atB.messages());
  for (std::uint32_t j = 1; j <= kNodes; ++j) {
    for (std::uint64_t i = 0; i < kCount; ++i) {
      const std::pair<std::string, std::uint64_t> id{text("N", j, ""), i};
      EXPECT_EQ(gotA.count(id), j % 2 == 1 ? 1U : 0U) << "N" << j << " " << i;
      EXPECT_EQ(gotB.count(id), j % 2 == 0 ? 1U : 0U) << "N" << j << " " << i;
    }
  }
  const FeedSummary summary = splitFeedSummary(feed.err);
  ASSERT_TRUE(summary.found) << feed.err;
  EXPECT_EQ(summary.summary,
            text("6 nodes, ", kNodes * kCount, " data sets, ") +
                text("", kNodes * kCount, " acknowledged, 0 dropped, 0 refused, ") +
                "connections up at the end 6/6 (" + loopback(a.port()) + " 3/3, " +
                loopback(b.port()) + " 3/3)");
}

// The second address of a list has nothing listening: its connections (2, 4, 6, 8 of 8) never
// come up, and the run names them as one run of that address, after the drain timeout.
TEST(FleetMqttTest, ConnectionsOfAnAddressThatNeverAnswersAreNamedTogether) {
  MosquittoBroker a;
  ASSERT_TRUE(a.ok()) << a.error();
  const int nobody = freeLoopbackPort();
  Process feed(
      {SENSORNET_FEED_BINARY, "--nodes", "8", "--connections", "8", "--count", "1", "--period", "0",
       "--mqtt", loopback(a.port()) + "," + loopback(nobody), "--drain-timeout", "2"},
      "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 1)) << status << " " << feed.err;
  std::vector<std::string> never;
  for (const std::string& line : linesOf(feed.err))
    if (line.find("never came up") != std::string::npos) never.push_back(line);
  ASSERT_EQ(never.size(), 1U) << feed.err;
  EXPECT_TRUE(
      never[0].starts_with("sensornet-feed: error: connections 2, 4, ..., 8 of 8 never "
                           "came up at the broker " +
                           loopback(nobody) + ": "))
      << feed.err;
  EXPECT_NE(feed.err.find(" messages not acknowledged by the brokers " + loopback(a.port()) + ", " +
                          loopback(nobody) + " within the drain timeout of 2 s"),
            std::string::npos)
      << feed.err;
}

}  // namespace
}  // namespace sensornet::testing
