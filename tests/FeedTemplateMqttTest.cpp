// SPDX-License-Identifier: MIT
// sensornet-feed --template and --topic against a real mosquitto broker on a free loopback port:
// each node's records on the topic --topic gives it, with the bytes of the standard output run,
// and no notification; the built-in records on a topic of the user's own; the default topics.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/MosquittoBroker.h"
#include "testing/MqttSubscriber.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kFeed = SENSORNET_FEED_BINARY;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), kFeed);
  Process p(args, "");
  const int status = p.waitFor(30s);
  return {status, p.out, p.err};
}

// A template file of this test's own, removed at the end of the test.
class TemplateFile {
 public:
  explicit TemplateFile(const std::string& text)
      : path_(::testing::TempDir() + "sensornet-feed-mqtt-template-" + std::to_string(getpid()) +
              ".json") {
    std::ofstream(path_, std::ios::binary) << text;
  }
  TemplateFile(const TemplateFile&) = delete;
  TemplateFile& operator=(const TemplateFile&) = delete;
  ~TemplateFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The lines of a JSON Lines run by (node, seq), each without its newline.
using Records = std::map<std::pair<std::string, std::uint64_t>, std::string>;
Records byNodeAndSeq(const std::vector<std::string>& texts) {
  Records records;
  for (const std::string& text : texts) {
    const json record = json::parse(text);
    records.emplace(
        std::pair(record.at("node").get<std::string>(), record.at("seq").get<std::uint64_t>()),
        text);
  }
  return records;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Waits until `count` messages have come and then a quiet spell, so that any extra one (a
// duplicate, a notification) is among them.
std::vector<ReceivedMessage> receive(MqttSubscriber& subscriber, std::size_t count) {
  EXPECT_TRUE(subscriber.waitUntil(
      [count](const std::vector<ReceivedMessage>& m) { return m.size() >= count; }, 15s));
  subscriber.waitQuiet(300ms, 3s);
  return subscriber.messages();
}

const std::string kTemplate =
    R"({"node":"{{node}}","seq":"{{seq}}","t":"{{walk(20, 0.5, 10, 30, 2)}}",)"
    R"("id":"{{uuid()}}","at":"{{epoch_ms}}","label":"unit {{node}}"})";

// Nodes 2 to 4 of one seed, four data sets each, over two connections on "{j}/{prefix}/state"
// (the node's level first): each record on its own node's topic, byte for byte the line of the
// standard output run of the same command line, every data set once, and nothing else (no
// notification with a template).
TEST(FeedTemplateMqttTest, TemplatedFleetIsTheStandardOutputRunOnItsTopics) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "template-sub", "#");
  ASSERT_TRUE(subscriber.ok());
  const TemplateFile file(kTemplate);
  const std::vector<std::string> fleet = {"--template", file.path(), "--seed",  "977",
                                          "--nodes",    "2-4",       "--count", "4",
                                          "--period",   "0",         "--clock", "virtual"};
  const Outcome local = run(fleet);
  ASSERT_TRUE(exitedWith(local.status, 0)) << local.err;
  const Records expected = byNodeAndSeq(lines(local.out));
  ASSERT_EQ(expected.size(), 12U) << local.out;

  std::vector<std::string> args = fleet;
  args.insert(args.end(),
              {"--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--topic-prefix", "plant",
               "--topic", "{j}/{prefix}/state", "--connections", "2", "--qos", "1"});
  const Outcome sent = run(args);
  ASSERT_TRUE(exitedWith(sent.status, 0)) << sent.status << " " << sent.err;
  EXPECT_EQ(sent.out, "");

  const std::vector<ReceivedMessage> messages = receive(subscriber, expected.size());
  ASSERT_EQ(messages.size(), expected.size());
  std::vector<std::string> payloads;
  for (const ReceivedMessage& m : messages) {
    const json record = json::parse(m.payload);
    const std::string node = record.at("node").get<std::string>();
    EXPECT_EQ(m.topic, node.substr(1) + "/plant/state");
    payloads.push_back(m.payload);
  }
  EXPECT_EQ(byNodeAndSeq(payloads), expected);
}

// Without --template, --topic moves the built-in records ("telemetry/{node}/{prefix}": the
// prefix last) with their bytes unchanged, while the notifications keep their own topic.
TEST(FeedTemplateMqttTest, BuiltInRecordsTakeTheTopicToo) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "builtin-sub", "#");
  ASSERT_TRUE(subscriber.ok());
  const std::vector<std::string> fleet = {"--seed", "31",       "--nodes", "2",       "--count",
                                          "3",      "--period", "0",       "--clock", "virtual"};
  std::vector<std::string> local = fleet;
  local.insert(local.end(), {"--format", "jsonl"});
  const Outcome written = run(local);
  ASSERT_TRUE(exitedWith(written.status, 0)) << written.err;
  const Records expected = byNodeAndSeq(lines(written.out));
  std::size_t matches = 0;
  for (const auto& [key, text] : expected)
    matches += json::parse(text).at("match").is_null() ? 0 : 1;

  std::vector<std::string> args = fleet;
  args.insert(args.end(), {"--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--topic",
                           "telemetry/{node}/{prefix}"});
  const Outcome sent = run(args);
  ASSERT_TRUE(exitedWith(sent.status, 0)) << sent.status << " " << sent.err;

  const std::vector<ReceivedMessage> messages = receive(subscriber, expected.size() + matches);
  std::vector<std::string> records;
  std::size_t notifications = 0;
  for (const ReceivedMessage& m : messages) {
    if (m.topic == "sensornet/N3/notification") {
      ++notifications;
      continue;
    }
    const json record = json::parse(m.payload);
    EXPECT_EQ(m.topic, "telemetry/" + record.at("node").get<std::string>() + "/sensornet");
    records.push_back(m.payload);
  }
  EXPECT_EQ(byNodeAndSeq(records), expected);
  EXPECT_EQ(notifications, matches);
}

// Without --topic a templated fleet's records go where the built-in ones always went, P/Nj/data.
TEST(FeedTemplateMqttTest, DefaultTopicIsThePrefixNodeData) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "default-sub", "#");
  ASSERT_TRUE(subscriber.ok());
  const TemplateFile file(kTemplate);
  const Outcome sent =
      run({"--template", file.path(), "--seed", "5", "--nodes", "9-10", "--count", "2", "--period",
           "0", "--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--topic-prefix", "fleet"});
  ASSERT_TRUE(exitedWith(sent.status, 0)) << sent.status << " " << sent.err;
  const std::vector<ReceivedMessage> messages = receive(subscriber, 4);
  ASSERT_EQ(messages.size(), 4U);
  for (const ReceivedMessage& m : messages)
    EXPECT_EQ(m.topic, "fleet/" + json::parse(m.payload).at("node").get<std::string>() + "/data");
}

}  // namespace
}  // namespace sensornet::testing
