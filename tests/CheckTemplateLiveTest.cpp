// SPDX-License-Identifier: MIT
// The built sensornet-check --mqtt --template subscribed at a mosquitto broker of the test's own
// while the test publishes a templated fleet on topics of a shape of its own (--topic
// "site/{j}/{prefix}-telemetry"): the records rendered here by the template library as the feed
// renders them, then lost, repeated, forged on another node's topic or sent to a foreign topic.
// The counts are exactly what was done; the summaries are read back with nlohmann-json.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "templates/RecordTemplate.h"
#include "testing/CaseName.h"
#include "testing/CheckerReady.h"
#include "testing/MosquittoBroker.h"
#include "testing/MqttPublish.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

constexpr std::uint32_t kSeed = 31337;
constexpr std::uint32_t kNodes = 3;
constexpr std::uint64_t kCount = 6;
// An environment sensor without seq, node or instant: the checker finds each record's data set
// by the order of arrival on its node's topic.
constexpr const char* kSensor =
    R"({"temperature": "{{walk(21, 0.3, -40, 85, 2)}}", "humidity": "{{uniform(20, 90, 1)}}",
  "battery": "{{int(0, 100)}}"})";

std::string topicOf(std::uint32_t node) {
  return "site/" + std::to_string(node) + "/plant-telemetry";
}

// Node `node`'s record of data set `seq` (the virtual clock plays no part: nothing reads it).
std::string recordOf(const templates::RecordTemplate& t, std::uint32_t node, std::uint64_t seq) {
  templates::TemplateState state = t.start(kSeed + node - 1);
  std::string out;
  for (std::uint64_t at = 0; at <= seq; ++at) t.render(out, state, {node, at, 0});
  return out;
}

struct Sent {
  std::uint32_t node;
  std::uint64_t seq;
  std::uint32_t topicNode;  // the topic it goes to: its own node's when 0
  std::string topic;        // when set, this topic instead
};

struct LiveCase {
  const char* name;
  // What is done to the fleet's messages, in the order round 0 of every node, round 1, ...
  std::function<void(std::vector<Sent>&)> harm;
  std::uint64_t received, verified, missing, duplicates, outOfOrder, corrupt, misrouted;
  int exit;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class TemplateLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(TemplateLive, CountsExactlyWhatWasDone) {
  const LiveCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  templates::TemplateError error;
  const std::optional<templates::RecordTemplate> t =
      templates::RecordTemplate::parse(kSensor, error);
  ASSERT_TRUE(t) << error.message();
  const std::string file = broker.directory() + "/sensor.json";
  std::ofstream(file) << kSensor;

  Process checker({SENSORNET_CHECK_BINARY,
                   "--mqtt",
                   "127.0.0.1:" + std::to_string(broker.port()),
                   "--topic-prefix",
                   "plant",
                   "--topic",
                   "site/{j}/{prefix}-telemetry",
                   "--template",
                   file,
                   "--seed",
                   std::to_string(kSeed),
                   "--nodes",
                   std::to_string(kNodes),
                   "--count",
                   std::to_string(kCount),
                   "--clock",
                   "virtual",
                   "--json",
                   "--idle-timeout",
                   "2"},
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  EXPECT_NE(checker.err.find("subscribed to site/+/plant-telemetry"), std::string::npos)
      << checker.err;

  std::vector<Sent> sent;
  for (std::uint64_t seq = 0; seq < kCount; ++seq)
    for (std::uint32_t node = 1; node <= kNodes; ++node) sent.push_back({node, seq, 0, {}});
  c.harm(sent);
  std::vector<OutgoingMessage> messages;
  for (const Sent& s : sent)
    messages.push_back(
        {s.topic.empty() ? topicOf(s.topicNode != 0 ? s.topicNode : s.node) : s.topic,
         recordOf(*t, s.node, s.seq)});
  ASSERT_TRUE(publishMessages(broker.port(), messages));

  checker.readFor(30s);
  const int status = checker.waitFor(5s);
  ASSERT_TRUE(exitedWith(status, c.exit)) << checker.err << checker.out;
  const nlohmann::ordered_json summary = summaryOf(checker);
  ASSERT_TRUE(summary.is_object()) << checker.out;
  EXPECT_EQ(summary["received"], c.received) << checker.out;
  EXPECT_EQ(summary["verified"], c.verified) << checker.out;
  EXPECT_EQ(summary["missing"], c.missing) << checker.out;
  EXPECT_EQ(summary["duplicates"], c.duplicates) << checker.out;
  EXPECT_EQ(summary["out_of_order"], c.outOfOrder) << checker.out;
  EXPECT_EQ(summary["corrupt"], c.corrupt) << checker.out;
  EXPECT_EQ(summary["misrouted"], c.misrouted) << checker.out;
}

constexpr std::uint64_t kAll = kNodes * kCount;
// The place of node j's data set i among the messages.
constexpr std::size_t placeOf(std::uint32_t node, std::uint64_t seq) {
  return static_cast<std::size_t>(seq * kNodes + node - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Template, TemplateLive,
    ::testing::Values(
        LiveCase{"nothing done", [](std::vector<Sent>&) {}, kAll, kAll, 0, 0, 0, 0, 0, 0},
        // Found by the look-ahead: N2's seq 3 never came, its seq 4 is the next that matches.
        LiveCase{"a record lost", [](std::vector<Sent>& s) { s.erase(s.begin() + placeOf(2, 3)); },
                 kAll - 1, kAll - 1, 1, 0, 0, 0, 0, 1},
        LiveCase{
            "a record sent twice",
            [](std::vector<Sent>& s) { s.insert(s.begin() + placeOf(1, 2), s[placeOf(1, 2)]); },
            kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0},
        // N1's seq 1 again after its seq 2: an earlier seq's bytes are its duplicate, never the
        // next data set, which is still found when it comes.
        LiveCase{"an earlier seq's bytes again",
                 [](std::vector<Sent>& s) {
                   s.insert(s.begin() + placeOf(1, 3), {1, 1, 0, {}});
                 },
                 kAll + 1, kAll + 1, 0, 1, 0, 0, 0, 0},
        // N2's genuine seq 5 published on N1's topic: corrupt for N1, and N2's seq 5 missing.
        LiveCase{"another node's record on a topic",
                 [](std::vector<Sent>& s) { s[placeOf(2, 5)].topicNode = 1; }, kAll, kAll - 1, 1, 0,
                 0, 1, 0, 1},
        LiveCase{"a record on a foreign topic",
                 [](std::vector<Sent>& s) {
                   s.push_back({3, 0, 0, "site/03/plant-telemetry"});
                 },
                 kAll + 1, kAll, 0, 0, 0, 0, 1, 1}),
    caseName<LiveCase>);

struct FeedCase {
  const char* name;
  const char* example;  // examples/templates/<example>.json; empty: the built-in records
  std::vector<std::string> clock;
  bool latency;  // measured: a record that carries its instant, under the real clock
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class TemplateFeedLive : public ::testing::TestWithParam<FeedCase> {};

// The built feed publishing an example of the tree (or the built-in records) on topics of another
// shape, the checker subscribed with the same --topic: every record verified, the counts exact.
TEST_P(TemplateFeedLive, VerifiesTheFeedsFleetWhole) {
  const FeedCase& c = GetParam();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  std::vector<std::string> fleet = {
      "--seed",   "4000", "--nodes",        "2-5",  "--count", "25",
      "--period", "20",   "--topic-prefix", "yard", "--topic", "fleet/{node}/{prefix}/state"};
  if (*c.example != 0) {
    fleet.push_back("--template");
    fleet.push_back(std::string(SENSORNET_EXAMPLES_DIR) + "/" + c.example + ".json");
  }
  std::vector<std::string> check = {SENSORNET_CHECK_BINARY, "--mqtt", address, "--json",
                                    "--idle-timeout",       "5"};
  check.insert(check.end(), fleet.begin(), fleet.end());
  check.insert(check.end(), c.clock.begin(), c.clock.end());
  Process checker(check, "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  EXPECT_NE(checker.err.find("subscribed to fleet/+/yard/state"), std::string::npos) << checker.err;
  std::vector<std::string> publish = {SENSORNET_FEED_BINARY, "--mqtt", address};
  publish.insert(publish.end(), fleet.begin(), fleet.end());
  publish.insert(publish.end(), c.clock.begin(), c.clock.end());
  Process feed(publish, "");
  feed.readFor(30s);
  ASSERT_TRUE(exitedWith(feed.waitFor(5s), 0)) << feed.err;
  checker.readFor(30s);
  ASSERT_TRUE(exitedWith(checker.waitFor(5s), 0)) << checker.err << checker.out;
  const nlohmann::ordered_json summary = summaryOf(checker);
  ASSERT_TRUE(summary.is_object()) << checker.out;
  EXPECT_EQ(summary["received"], 100);
  EXPECT_EQ(summary["verified"], 100);
  EXPECT_EQ(summary["missing"], 0);
  EXPECT_EQ(summary["corrupt"], 0);
  EXPECT_EQ(summary["latency_ms"].is_object(), c.latency) << checker.out;
}

INSTANTIATE_TEST_SUITE_P(
    Template, TemplateFeedLive,
    ::testing::Values(
        // Its own seq and time, under the real clock: the latency comes from the time.
        FeedCase{"a vehicle under the real clock", "vehicle", {}, true},
        // Neither seq nor node: found by the order of arrival on each node's topic.
        FeedCase{"an environment sensor under the real clock", "environment-sensor", {}, true},
        FeedCase{"an energy meter under the virtual clock",
                 "energy-meter",
                 {"--clock", "virtual"},
                 false},
        // --topic without a template: the built-in records on the topics of that shape, their
        // notifications where they always were.
        FeedCase{"the built-in records on topics of another shape", "", {}, true}),
    caseName<FeedCase>);

}  // namespace
}  // namespace sensornet::testing
