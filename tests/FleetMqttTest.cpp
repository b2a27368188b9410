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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/Generation.h"
#include "src/Notification.h"
#include "testing/FeedReplay.h"
#include "testing/FeedSummary.h"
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
  EXPECT_NE(feed.err.find(", 6 acknowledged, 0 dropped, 0 refused"), std::string::npos)
      << feed.err;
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

}  // namespace
}  // namespace sensornet::testing
