// SPDX-License-Identifier: MIT
// sensornet-feed --mqtt against a real mosquitto broker on a free loopback port, started and
// stopped by each test; records checked against a replay of the generator, read with a second
// JSON parser (nlohmann-json).
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/TopicLevel.h"
#include "src/Generation.h"
#include "src/Notification.h"
#include "testing/FeedReplay.h"
#include "testing/FeedSummary.h"
#include "testing/JsonRecordCheck.h"
#include "testing/MosquittoBroker.h"
#include "testing/MqttSubscriber.h"
#include "testing/NatsBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using json = sensornet::testing::Json;  // keys in the order of the text

const std::string kFeed = SENSORNET_FEED_BINARY;

std::vector<std::string> feedArgs(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {kFeed};
  argv.insert(argv.end(), args);
  return argv;
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::uint64_t> seqs(const std::vector<std::string>& payloads) {
  std::vector<std::uint64_t> out;
  for (const std::string& p : payloads)
    out.push_back(json::parse(p).at("seq").get<std::uint64_t>());
  return out;
}

// The seqs in order of first arrival, repeats (QoS 1 may deliver twice) removed.
std::vector<std::uint64_t> firstArrivals(const std::vector<std::uint64_t>& all) {
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> out;
  for (const std::uint64_t s : all)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

// The data sets a subscriber received on `topic` by seq, first arrival of each kept.
std::map<std::uint64_t, json> bySeq(const std::vector<std::string>& payloads) {
  std::map<std::uint64_t, json> out;
  for (const std::string& p : payloads) {
    json record = json::parse(p);
    out.emplace(record.at("seq").get<std::uint64_t>(), std::move(record));
  }
  return out;
}

// Each of `records` (by seq) is data set seq of seed `seed`, and they are 0 to count - 1.
void expectReplayOfSeed(const std::map<std::uint64_t, json>& records, std::uint32_t seed,
                        std::uint64_t count, std::uint32_t periodMs) {
  ASSERT_EQ(records.size(), count);
  Notification replay;
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    replay.generate(rng, virtualStamp(seed, i, periodMs));
    ASSERT_EQ(records.count(i), 1U) << "seq " << i << " missing";
    expectRecordOfReplay(records.at(i), i, seed, periodMs, replay);
  }
}

std::size_t countOn(const std::vector<ReceivedMessage>& m, const std::string& topic) {
  std::size_t n = 0;
  for (const ReceivedMessage& r : m) n += r.topic == topic ? 1 : 0;
  return n;
}

// A broker of the default configuration (mosquitto's receive quota of 20 among it) and a
// subscriber to every topic on it.
class MqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok()) << broker_.error();
    const std::string id =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-sub";
    subscriber_.emplace(broker_.port(), id, "#");
    ASSERT_TRUE(subscriber_->ok());
  }

  MosquittoBroker broker_;
  std::optional<MqttSubscriber> subscriber_;
};

TEST_F(MqttBrokerTest, RoundTripEqualsTheReplayAtQos1) {
  const MosquittoBroker& broker = broker_;
  MqttSubscriber& subscriber = *subscriber_;
  constexpr std::uint32_t kSeed = 1734300000;
  constexpr std::uint64_t kCount = 60;
  Process feed(feedArgs({"--seed", std::to_string(kSeed), "--count", std::to_string(kCount),
                         "--period", "0", "--clock", "virtual", "--mqtt", address(broker.port()),
                         "--topic-prefix", "rt", "--qos", "1",
                         // Some data sets match, most do not.
                         "--criterion", "temperature > 56.5"}),
               "");
  const int status = feed.waitFor(30s);
  ASSERT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
  EXPECT_EQ(feed.out, "");
  const FeedSummary summary = splitFeedSummary(feed.err);
  EXPECT_TRUE(summary.found) << feed.err;
  EXPECT_EQ(summary.summary, "1 node, " + std::to_string(kCount) + " data sets, " +
                                 std::to_string(kCount) + " acknowledged, 0 dropped, 0 refused");
  EXPECT_EQ(summary.before + summary.after, "") << feed.err;
  ASSERT_TRUE(subscriber.waitUntil(
      [&](const std::vector<ReceivedMessage>& m) {
        std::size_t data = 0;
        for (const ReceivedMessage& r : m) data += r.topic == "rt/N1/data" ? 1 : 0;
        return data >= kCount;
      },
      10s));
  subscriber.waitQuiet(300ms, 3s);

  const std::vector<std::string> records = subscriber.payloads("rt/N1/data");
  const std::vector<std::string> notifications = subscriber.payloads("rt/N3/notification");
  ASSERT_EQ(firstArrivals(seqs(records)).size(), kCount);
  // A record and nothing after it: no newline either.
  for (const std::string& p : records) EXPECT_EQ(p.back(), '}');
  const std::map<std::uint64_t, json> byseq = bySeq(records);
  expectReplayOfSeed(byseq, kSeed, kCount, 0);
  std::vector<json> expectedNotifications;
  for (const auto& [seq, record] : byseq) {
    if (record.at("match").is_null()) continue;
    json expected = {{"node", "N1"}, {"seq", seq}};
    expected.update(record.at("match"));
    expectedNotifications.push_back(expected);
  }
  // Notifications: exactly one per data set whose match is not null, in order, each leading
  // with the node and seq of its data set, then the match object of its record. Both kinds occur
  // in this run.
  std::vector<json> received;
  for (const std::string& n : notifications) {
    EXPECT_EQ(n.rfind(R"({"node":"N1","seq":)", 0), 0U) << n;
    received.push_back(json::parse(n));
  }
  EXPECT_EQ(received, expectedNotifications);
  EXPECT_GT(expectedNotifications.size(), 0U);
  EXPECT_LT(expectedNotifications.size(), kCount);
}

// The number in the last "dropped N data sets so far" line, or none.
std::optional<std::uint64_t> lastDropCount(const std::string& err) {
  const std::string marker = "dropped ";
  std::optional<std::uint64_t> last;
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    std::size_t end = digits;
    while (end < err.size() && err[end] >= '0' && err[end] <= '9') ++end;
    if (end > digits && err.compare(end, 18, " data sets so far\n") == 0)
      last = std::stoull(err.substr(digits, end - digits));
  }
  return last;
}

// Two feeds through one outage: one whose queue holds the outage, one whose queue of 5 does not.
TEST(MqttTest, SurvivesABrokerRestart) {
  BrokerOptions options;
  options.persistence = true;
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "restart-subscriber", "#");
  ASSERT_TRUE(subscriber.ok());
  constexpr std::uint64_t kCount = 60;
  const auto run = [&](const std::string& prefix, const std::string& queue) {
    return feedArgs({"--seed", "5", "--count", std::to_string(kCount), "--period", "100", "--mqtt",
                     address(broker.port()), "--topic-prefix", prefix, "--queue", queue,
                     "--drain-timeout", "15"});
  };
  Process whole(run("whole", "100"), "");
  Process small(run("small", "5"), "");
  ASSERT_TRUE(subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) {
        int whole = 0, small = 0;
        for (const ReceivedMessage& r : m) {
          whole += r.topic == "whole/N1/data" ? 1 : 0;
          small += r.topic == "small/N1/data" ? 1 : 0;
        }
        return whole >= 8 && small >= 8;
      },
      10s));
  broker.stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker.start()) << broker.error();

  const int wholeStatus = whole.waitFor(30s);
  const int smallStatus = small.waitFor(30s);
  EXPECT_TRUE(exitedWith(wholeStatus, 0)) << wholeStatus << " " << whole.err;
  // The data sets dropped never reached the broker: the run fails.
  EXPECT_TRUE(exitedWith(smallStatus, 1)) << smallStatus << " " << small.err;
  for (const Process* p : {&whole, &small}) {
    EXPECT_NE(p->err.find("lost the connection to the broker " + address(broker.port())),
              std::string::npos)
        << p->err;
    EXPECT_NE(p->err.find("reconnected"), std::string::npos) << p->err;
  }
  subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) {
        for (const ReceivedMessage& r : m)
          if ((r.topic == "whole/N1/data" || r.topic == "small/N1/data") &&
              json::parse(r.payload).at("seq") == kCount - 1) {
            return true;
          }
        return false;
      },
      10s);
  subscriber.waitQuiet(500ms, 5s);

  // Queue large enough: every seq from first to last, in order, once repeats are removed.
  std::vector<std::uint64_t> all(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) all[i] = i;
  EXPECT_EQ(firstArrivals(seqs(subscriber.payloads("whole/N1/data"))), all);
  // No line about drops; the summary counts none.
  const FeedSummary wholeSummary = splitFeedSummary(whole.err);
  EXPECT_TRUE(wholeSummary.found) << whole.err;
  EXPECT_EQ((wholeSummary.before + wholeSummary.after).find("dropped"), std::string::npos)
      << whole.err;
  EXPECT_EQ(wholeSummary.summary, "1 node, " + std::to_string(kCount) + " data sets, " +
                                      std::to_string(kCount) +
                                      " acknowledged, 0 dropped, 0 refused");

  // Queue of 5: the reported drops are one run of consecutive seqs, the oldest of the outage,
  // right before the five kept; everything else arrived, in order.
  const std::optional<std::uint64_t> dropped = lastDropCount(small.err);
  ASSERT_TRUE(dropped.has_value()) << small.err;
  const std::string droppedLine = "sensornet-feed: error: dropped " + std::to_string(*dropped) +
                                  " data sets from the full queue; they never reached the broker " +
                                  address(broker.port()) + "\n";
  const FeedSummary smallSummary = splitFeedSummary(small.err);
  ASSERT_TRUE(smallSummary.found) << small.err;
  EXPECT_EQ(smallSummary.after, "") << small.err;
  const std::string& beforeSummary = smallSummary.before;
  EXPECT_EQ(beforeSummary.substr(beforeSummary.size() -
                                 std::min(beforeSummary.size(), droppedLine.size())),
            droppedLine)
      << small.err;
  EXPECT_NE(smallSummary.summary.find(", " + std::to_string(*dropped) + " dropped, 0 refused"),
            std::string::npos)
      << small.err;
  const std::vector<std::uint64_t> got = firstArrivals(seqs(subscriber.payloads("small/N1/data")));
  ASSERT_FALSE(got.empty());
  std::size_t gapAt = 0;
  while (gapAt + 1 < got.size() && got[gapAt + 1] == got[gapAt] + 1) ++gapAt;
  ASSERT_LT(gapAt + 1, got.size()) << "no gap";
  EXPECT_EQ(got.front(), 0U);
  EXPECT_EQ(got.back(), kCount - 1);
  EXPECT_EQ(got[gapAt + 1] - got[gapAt] - 1, *dropped);
  EXPECT_EQ(got.size(), kCount - *dropped);  // one gap only, the rest in order
  for (std::size_t i = gapAt + 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i + 1], got[i] + 1);
}

// A signal ends the data sets at once, every data set made is still delivered and acknowledged,
// the client disconnects cleanly, one line says how far the run came, and the process ends by
// that signal, so a shell's `feed && next` stops.
TEST_F(MqttBrokerTest, ASignalDrainsDisconnectsAndEndsTheRunByThatSignal) {
  struct Case {
    int signal;
    const char* name;
    std::optional<std::uint64_t> count;
    const char* qos;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", std::nullopt, "1"},
      {SIGHUP, "SIGHUP", 100, "1"},
      {SIGINT, "SIGINT", 100, "1"},
      {SIGINT, "SIGINT", 100, "2"},
  };
  for (const Case& c : cases) {
    const std::string prefix = std::string("stop-") + c.name + "-" + c.qos;
    SCOPED_TRACE(prefix);
    const std::string dataTopic = prefix + "/N1/data";
    const std::string id = prefix + "-feed";
    std::vector<std::string> argv = feedArgs(
        {"--seed", "77", "--period", "200", "--clock", "virtual", "--mqtt", address(broker_.port()),
         "--topic-prefix", prefix, "--client-id", id, "--qos", c.qos});
    if (c.count) argv.insert(argv.end(), {"--count", std::to_string(*c.count)});
    Process feed(argv, "");
    ASSERT_TRUE(subscriber_->waitUntil(
        [&](const std::vector<ReceivedMessage>& m) { return countOn(m, dataTopic) >= 3; }, 10s));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(feed.pid(), c.signal);
    const int status = feed.waitFor(5s);
    // Between two data sets 200 ms apart the sleep wakes at once.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << " " << feed.err;
    subscriber_->waitQuiet(300ms, 3s);
    const std::vector<std::uint64_t> got = firstArrivals(seqs(subscriber_->payloads(dataTopic)));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
    // Every data set made was acknowledged, and reached the subscriber.
    const std::string made = std::to_string(got.size());
    // The summary, then how far the run came.
    const FeedSummary summary = splitFeedSummary(feed.err);
    EXPECT_TRUE(summary.found) << feed.err;
    EXPECT_EQ(summary.before, "") << feed.err;
    EXPECT_EQ(summary.summary,
              "1 node, " + made + " data sets, " + made + " acknowledged, 0 dropped, 0 refused");
    EXPECT_EQ(summary.after, "sensornet-feed: stopped by " + std::string(c.name) + " after " +
                                 made + (c.count ? " of " + std::to_string(*c.count) : "") +
                                 " data sets; " + made + " acknowledged\n");
    EXPECT_EQ(feed.out, "");
    // A clean disconnect, not a lost connection, in the broker's own words.
    EXPECT_NE(broker_.log().find("Client " + id + " disconnected."), std::string::npos)
        << broker_.log();
  }
}

// A broker that stops answering with the connection open (SIGSTOP) fills the window of
// unacknowledged messages: a stop must still end the wait for it and the drain within its
// timeout, and a second signal must end the drain at once and say so.
TEST_F(MqttBrokerTest, StopsWhileTheBrokerStalls) {
  const MosquittoBroker& broker = broker_;
  MqttSubscriber& subscriber = *subscriber_;
  const auto feed = [&](const std::string& prefix, const std::string& drain) {
    return feedArgs({"--period", "1", "--mqtt", address(broker.port()), "--topic-prefix", prefix,
                     "--drain-timeout", drain});
  };
  Process once(feed("once", "1"), "");
  Process twice(feed("twice", "60"), "");
  ASSERT_TRUE(subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) {
        bool a = false, b = false;
        for (const ReceivedMessage& r : m) {
          a = a || r.topic == "once/N1/data";
          b = b || r.topic == "twice/N1/data";
        }
        return a && b;
      },
      10s));
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  // At 1 ms a data set the broker's receive quota of 20 messages fills within about 20 ms.
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(once.waitFor(0ms), -1) << once.err;
  const auto sent = std::chrono::steady_clock::now();
  ::kill(once.pid(), SIGTERM);
  ::kill(twice.pid(), SIGTERM);
  const int onceStatus = once.waitFor(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms);  // the drain timeout of 1 s
  // The drain's verdict, then the stop's line, then the end by the signal.
  EXPECT_TRUE(WIFSIGNALED(onceStatus) && WTERMSIG(onceStatus) == SIGTERM)
      << onceStatus << " " << once.err;
  const std::size_t missing = once.err.find(" messages not acknowledged by the broker ");
  EXPECT_NE(missing, std::string::npos) << once.err;
  EXPECT_NE(once.err.find("sensornet-feed: stopped by SIGTERM after ", missing), std::string::npos)
      << once.err;
  // Still draining, up to 60 s, until the second signal, which ends the drain and is named as
  // its end: not the drain timeout, which never passed.
  EXPECT_EQ(twice.waitFor(300ms), -1) << twice.err;
  const auto second = std::chrono::steady_clock::now();
  ::kill(twice.pid(), SIGHUP);
  const int twiceStatus = twice.waitFor(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
  EXPECT_TRUE(WIFSIGNALED(twiceStatus) && WTERMSIG(twiceStatus) == SIGTERM)
      << twiceStatus << " " << twice.err;
  const std::string cut = "sensornet-feed: error: a second SIGHUP ended the drain with ";
  const std::size_t cutAt = twice.err.find(cut);
  EXPECT_NE(cutAt, std::string::npos) << twice.err;
  EXPECT_NE(twice.err.find(
                " messages not acknowledged by the broker " + address(broker.port()) + "\n", cutAt),
            std::string::npos)
      << twice.err;
  EXPECT_EQ(twice.err.find("drain timeout"), std::string::npos) << twice.err;
  EXPECT_NE(twice.err.find("sensornet-feed: stopped by SIGTERM after "), std::string::npos)
      << twice.err;
  ::kill(broker_.pid(), SIGCONT);
}

// A broker that comes back wanting a login refuses the reconnection: the feed names the refusal
// and its reason once, not one "reconnecting" after another, and keeps retrying.
TEST(MqttTest, ARefusedReconnectionIsNamedWithItsReason) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "refused-reconnection-subscriber", "#");
  ASSERT_TRUE(subscriber.ok());
  Process feed(feedArgs({"--count", "40", "--period", "100", "--mqtt", address(broker.port()),
                         "--drain-timeout", "3"}),
               "");
  ASSERT_TRUE(subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) { return countOn(m, "sensornet/N1/data") >= 3; },
      10s));
  broker.stop();
  BrokerOptions login;
  login.allowAnonymous = false;
  ASSERT_TRUE(broker.reconfigure(login)) << broker.error();
  ASSERT_TRUE(broker.start()) << broker.error();
  const int status = feed.waitFor(30s);
  // What was made after the outage never got through: the drain timeout fails the run.
  EXPECT_TRUE(exitedWith(status, 1)) << status << " " << feed.err;
  const std::string refused = "sensornet-feed: the broker " + address(broker.port()) +
                              " refused the reconnection: Not authorized; retrying\n";
  const std::size_t at = feed.err.find(refused);
  EXPECT_NE(at, std::string::npos) << feed.err;
  EXPECT_EQ(feed.err.find(refused, at + 1), std::string::npos) << feed.err;  // once
  EXPECT_EQ(feed.err.find("reconnected"), std::string::npos) << feed.err;
  EXPECT_NE(feed.err.find(" messages not acknowledged by the broker "), std::string::npos)
      << feed.err;
}

TEST(MqttTest, DrainTimeoutCountsWhatWasNotAcknowledged) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  MqttSubscriber subscriber(broker.port(), "drain-timeout-subscriber", "#");
  ASSERT_TRUE(subscriber.ok());
  Process feed(feedArgs({"--count", "20", "--period", "100", "--mqtt", address(broker.port()),
                         "--drain-timeout", "1"}),
               "");
  // The feed is connected and publishing: its first record reached the broker.
  ASSERT_TRUE(subscriber.waitUntil(
      [](const std::vector<ReceivedMessage>& m) { return countOn(m, "sensornet/N1/data") >= 1; },
      10s));
  broker.stop();  // for good: the data sets after this are never acknowledged
  const int status = feed.waitFor(10s);
  EXPECT_TRUE(exitedWith(status, 1)) << status << " " << feed.err;
  // The last line: "sensornet-feed: error: N messages not acknowledged by the broker
  // 127.0.0.1:P within the drain timeout of 1 s", N > 0.
  // The last line before the summary.
  const FeedSummary summary = splitFeedSummary(feed.err);
  ASSERT_TRUE(summary.found) << feed.err;
  EXPECT_EQ(summary.after, "") << feed.err;
  ASSERT_FALSE(summary.before.empty());
  const std::size_t lineStart =
      summary.before.rfind('\n', summary.before.size() - 2) + 1;  // npos + 1 = 0
  const std::string last = summary.before.substr(lineStart);
  const std::string head = "sensornet-feed: error: ";
  const std::string tail = " messages not acknowledged by the broker " + address(broker.port()) +
                           " within the drain timeout of 1 s\n";
  ASSERT_EQ(last.rfind(head, 0), 0U) << feed.err;
  ASSERT_GT(last.size(), head.size() + tail.size()) << feed.err;
  EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << feed.err;
  const std::string count = last.substr(head.size(), last.size() - head.size() - tail.size());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << feed.err;
  EXPECT_NE(count.front(), '0') << feed.err;
}

// QoS 2 at full speed against mosquitto's receive quota of 20: every data set arrives, equal to
// its replay, under either protocol, and after the broker stalls with the feed's backlog
// growing; a window above the quota would see the excess refused ("quota exceeded") and lost.
TEST_F(MqttBrokerTest, Qos2DeliversEveryDataSetAtFullSpeed) {
  struct Case {
    const char* version;
    const char* period;
    bool stall;  // SIGSTOP the broker for 700 ms once 20 records have come
  };
  const Case cases[] = {{"5", "0", false}, {"3.1.1", "0", false}, {"5", "1", true}};
  constexpr std::uint32_t kSeed = 1734400000;
  constexpr std::uint64_t kCount = 200;
  for (const Case& c : cases) {
    const std::string prefix = std::string("q2-") + c.version + "-" + c.period;
    SCOPED_TRACE(prefix);
    const std::string dataTopic = prefix + "/N1/data";
    Process feed(feedArgs({"--seed", std::to_string(kSeed), "--count", std::to_string(kCount),
                           "--period", c.period, "--clock", "virtual", "--mqtt",
                           address(broker_.port()), "--topic-prefix", prefix, "--qos", "2",
                           "--mqtt-version", c.version, "--drain-timeout", "30"}),
                 "");
    if (c.stall) {
      ASSERT_TRUE(subscriber_->waitUntil(
          [&](const std::vector<ReceivedMessage>& m) { return countOn(m, dataTopic) >= 20; }, 10s));
      ASSERT_EQ(::kill(broker_.pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(700ms);
      ASSERT_EQ(::kill(broker_.pid(), SIGCONT), 0);
    }
    const int status = feed.waitFor(45s);
    EXPECT_TRUE(exitedWith(status, 0)) << status << " " << feed.err;
    const FeedSummary summary = splitFeedSummary(feed.err);
    EXPECT_TRUE(summary.found) << feed.err;
    EXPECT_EQ(summary.summary, "1 node, " + std::to_string(kCount) + " data sets, " +
                                   std::to_string(kCount) + " acknowledged, 0 dropped, 0 refused");
    EXPECT_EQ(summary.before + summary.after, "") << feed.err;
    ASSERT_TRUE(subscriber_->waitUntil(
        [&](const std::vector<ReceivedMessage>& m) { return countOn(m, dataTopic) >= kCount; },
        15s));
    const std::vector<std::string> records = subscriber_->payloads(dataTopic);
    std::vector<std::uint64_t> all(kCount);
    for (std::uint64_t i = 0; i < kCount; ++i) all[i] = i;
    EXPECT_EQ(firstArrivals(seqs(records)), all);
    expectReplayOfSeed(bySeq(records), kSeed, kCount, c.period[0] == '0' ? 0 : 1);
  }
}

// MQTT 5 brokers that refuse: each message's reason code is read, the refusals are counted and
// named, and the run fails; a limit the broker states in its CONNACK fails the run before the
// first data set is sent.
TEST(MqttTest, RefusalsFailTheRunWithTheirReason) {
  // No data set matches this criterion, every data set matches the other: 10 or 20 messages.
  const std::string never = "temperature > 1000000";
  const std::string always = "temperature > -1000000";
  struct Case {
    const char* name;
    BrokerOptions options;
    std::vector<std::string> args;  // after --count 10 --period 0
    // The whole standard error with P for the port, and whether notifications arrive.
    std::string err;
    bool notificationsArrive;
  };
  const auto with = [](std::vector<std::string> settings, std::string acl = "") {
    BrokerOptions o;
    o.settings = std::move(settings);
    o.acl = std::move(acl);
    return o;
  };
  const std::vector<Case> cases = {
      {"an ACL denies the topic, QoS 1",
       with({}, "topic read #\n"),
       {"--qos", "1", "--criterion", never},
       "sensornet-feed: error: the broker 127.0.0.1:P refused 10 of 10 messages: Not authorized\n",
       false},
      {"an ACL denies the topic, QoS 2",
       with({}, "topic read #\n"),
       {"--qos", "2", "--criterion", always},
       "sensornet-feed: error: the broker 127.0.0.1:P refused 20 of 20 messages: Not authorized\n",
       false},
      {"message_size_limit below the record, QoS 1",
       with({"message_size_limit 1000"}),
       {"--qos", "1", "--criterion", always},
       "sensornet-feed: error: the broker 127.0.0.1:P refused 10 of 20 messages: Packet too "
       "large\n",
       true},
      {"message_size_limit below the record, QoS 2",
       with({"message_size_limit 1000"}),
       {"--qos", "2", "--criterion", never},
       "sensornet-feed: error: the broker 127.0.0.1:P refused 10 of 10 messages: Packet too "
       "large\n",
       false},
      {"max_qos 1 with --qos 2",
       with({"max_qos 1"}),
       {"--qos", "2"},
       "sensornet-feed: error: cannot connect to the broker 127.0.0.1:P: it takes messages at QoS "
       "1 at most (its Maximum QoS), below --qos 2\n",
       false},
      {"max_packet_size below the record",
       with({"max_packet_size 2000"}),
       {"--qos", "1"},
       "sensornet-feed: error: the broker 127.0.0.1:P takes packets of 2000 bytes at most (its "
       "Maximum Packet Size); the record of data set 0 needs ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MosquittoBroker broker(c.options);
    ASSERT_TRUE(broker.ok()) << broker.error();
    MqttSubscriber subscriber(broker.port(), "refusal-subscriber", "#");
    ASSERT_TRUE(subscriber.ok());
    std::vector<std::string> argv =
        feedArgs({"--count", "10", "--period", "0", "--mqtt", address(broker.port())});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process feed(argv, "");
    const int status = feed.waitFor(20s);
    EXPECT_TRUE(exitedWith(status, 1)) << status << " " << feed.err;
    std::string err = c.err;
    err.replace(err.find('P'), 1, std::to_string(broker.port()));
    // A run that connected ends with its summary; one the broker turned away at the start has
    // none, since no data set was made.
    const bool ran = err.find("cannot connect") == std::string::npos;
    const FeedSummary summary = splitFeedSummary(feed.err);
    EXPECT_EQ(summary.found, ran) << feed.err;
    const std::string& lines = ran ? summary.before : feed.err;
    if (ran) {
      EXPECT_EQ(summary.after, "") << feed.err;
    }
    if (err.back() == '\n') {
      EXPECT_EQ(lines, err);
    } else {
      EXPECT_EQ(lines.rfind(err, 0), 0U) << feed.err;
      EXPECT_EQ(lines.find('\n'), lines.size() - 1) << feed.err;
    }
    subscriber.waitQuiet(300ms, 2s);
    EXPECT_TRUE(subscriber.payloads("sensornet/N1/data").empty());
    EXPECT_EQ(subscriber.payloads("sensornet/N3/notification").size(),
              c.notificationsArrive ? 10U : 0U);
  }
}

// NATS speaks MQTT 3.1.1 only and takes no QoS 2: the feed asks again with 3.1.1 and says so,
// delivers at QoS 1, and at --qos 2 names the cause and fails instead of reconnecting for ever.
TEST(MqttTest, A311OnlyBrokerGetsTheFallback) {
  NatsBroker nats;
  ASSERT_TRUE(nats.ok()) << nats.error();
  MqttSubscriber subscriber(nats.mqttPort(), "nats-subscriber", "nats/#");
  ASSERT_TRUE(subscriber.ok()) << nats.log();
  const std::string broker = address(nats.mqttPort());
  const std::string fallback = "sensornet-feed: the broker " + broker +
                               " does not take MQTT 5; connecting again with MQTT 3.1.1\n";
  constexpr std::uint32_t kSeed = 4242;
  constexpr std::uint64_t kCount = 30;
  Process qos1(
      feedArgs({"--seed", std::to_string(kSeed), "--count", std::to_string(kCount), "--period", "0",
                "--clock", "virtual", "--mqtt", broker, "--topic-prefix", "nats", "--qos", "1"}),
      "");
  const int status1 = qos1.waitFor(30s);
  EXPECT_TRUE(exitedWith(status1, 0)) << status1 << " " << qos1.err;
  const FeedSummary summary1 = splitFeedSummary(qos1.err);
  EXPECT_TRUE(summary1.found) << qos1.err;
  EXPECT_EQ(summary1.summary, "1 node, " + std::to_string(kCount) + " data sets, " +
                                  std::to_string(kCount) + " acknowledged, 0 dropped, 0 refused");
  EXPECT_EQ(summary1.before, fallback);
  EXPECT_EQ(summary1.after, "");
  ASSERT_TRUE(subscriber.waitUntil(
      [&](const std::vector<ReceivedMessage>& m) { return countOn(m, "nats/N1/data") >= kCount; },
      15s));
  expectReplayOfSeed(bySeq(subscriber.payloads("nats/N1/data")), kSeed, kCount, 0);

  Process qos2(feedArgs({"--count", "5", "--period", "0", "--mqtt", broker, "--topic-prefix",
                         "nats2", "--qos", "2"}),
               "");
  const int status2 = qos2.waitFor(30s);
  EXPECT_TRUE(exitedWith(status2, 1)) << status2 << " " << qos2.err;
  const FeedSummary summary2 = splitFeedSummary(qos2.err);
  EXPECT_TRUE(summary2.found) << qos2.err;
  EXPECT_EQ(summary2.after, "");
  EXPECT_EQ(summary2.before, fallback + "sensornet-feed: error: the broker " + broker +
                                 " closed the connection at the first QoS 2 messages without "
                                 "acknowledging any: it takes no QoS 2 (NATS and RabbitMQ do "
                                 "not); give --qos 1\n");
}

struct ConnectCase {
  const char* name;
  std::vector<std::string> args;  // after --count 3 --period 0
  std::optional<std::string> passwordVariable;
  int status;
  // In the one error line, after the broker's name; "a|b" accepts either text.
  const char* reason;
};

// Whether `line` holds, from `from` on, one of the '|'-separated texts of `reasons`.
bool holdsReason(const std::string& line, std::size_t from, const std::string& reasons) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = reasons.find('|', start);
    const std::string one = reasons.substr(start, bar == std::string::npos ? bar : bar - start);
    if (line.find(one, from) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

TEST(MqttTest, LoginAndTls) {
  const std::string password = "Sup3r-s3cret-pa55";
  BrokerOptions options;
  options.allowAnonymous = false;
  options.users = {{"sensor", password}};
  options.tls = true;
  MosquittoBroker broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string right = broker.directory() + "/right-password";
  const std::string wrong = broker.directory() + "/wrong-password";
  std::ofstream(right) << password << "\n";
  std::ofstream(wrong) << "not-the-password\n";
  const std::string crlf = broker.directory() + "/crlf-password";
  std::ofstream(crlf) << password << "\r\nsecond line\n";
  const std::string tls = "localhost:" + std::to_string(broker.tlsPort());
  const std::string other = "localhost:" + std::to_string(broker.otherHostPort());
  const std::string ca = broker.caFile();
  const std::string needsCert = "localhost:" + std::to_string(broker.clientCertificatePort());
  const std::string untrustedReason =
      "TLS failure: certificate verify failed: the broker's certificate is not signed by a CA of "
      "--cafile " +
      broker.untrustedCaFile() + " (";
  // A CA directory as openssl rehash makes it: the CA under the hash of its subject.
  const std::string caDirectory = broker.directory() + "/ca-directory";
  ASSERT_EQ(mkdir(caDirectory.c_str(), 0700), 0);
  {
    Process copy({"/bin/sh", "-c", "cp \"$0\" \"$1\" && openssl rehash \"$1\"", ca, caDirectory},
                 "");
    ASSERT_TRUE(exitedWith(copy.waitFor(20s), 0)) << copy.err;
  }
  const std::vector<ConnectCase> cases = {
      {"right login and CA",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor", "--password-file", right},
       std::nullopt,
       0,
       nullptr},
      {"password file with CRLF and a second line",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor", "--password-file", crlf},
       std::nullopt,
       0,
       nullptr},
      {"password from the environment",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor"},
       password,
       0,
       nullptr},
      {"wrong password",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor", "--password-file", wrong},
       std::nullopt,
       1,
       "Not authorized"},
      {"wrong password under MQTT 3.1.1",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor", "--password-file", wrong,
        "--mqtt-version", "3.1.1"},
       std::nullopt,
       1,
       "Connection Refused: not authorised."},
      {"missing password",
       {"--mqtt", tls, "--cafile", ca, "--username", "sensor"},
       std::nullopt,
       1,
       "Not authorized"},
      {"no login at all", {"--mqtt", tls, "--cafile", ca}, std::nullopt, 1, "Not authorized"},
      {"untrusted CA",
       {"--mqtt", tls, "--cafile", broker.untrustedCaFile(), "--username", "sensor",
        "--password-file", right},
       std::nullopt,
       1,
       // OpenSSL's own words follow in brackets; they depend on the chain the broker sends.
       untrustedReason.c_str()},
      // The throwaway CA is in no system store: the certificate is verified, and refused.
      {"mqtts:// on the system's CA store",
       {"--mqtt", "mqtts://" + tls, "--username", "sensor", "--password-file", right},
       std::nullopt,
       1,
       "TLS failure: certificate verify failed: the broker's certificate is not signed by a CA of "
       "the system's CA store ("},
      {"mqtts:// with the CA",
       {"--mqtt", "mqtts://" + tls + "/", "--cafile", ca, "--username", "sensor", "--password-file",
        right},
       std::nullopt,
       0,
       nullptr},
      {"a CA directory",
       {"--mqtt", tls, "--capath", caDirectory, "--username", "sensor", "--password-file", right},
       std::nullopt,
       0,
       nullptr},
      {"mqtt:// on the TLS port",
       {"--mqtt", "mqtt://" + tls, "--username", "sensor", "--password-file", right},
       std::nullopt,
       1,
       ": The connection was lost."},
      {"certificate for another host",
       {"--mqtt", other, "--cafile", ca, "--username", "sensor", "--password-file", right},
       std::nullopt,
       1,
       "TLS failure: certificate verify failed: the broker's certificate does not name the host "
       "localhost"},
      {"expired certificate",
       {"--mqtt", "localhost:" + std::to_string(broker.expiredPort()), "--cafile", ca, "--username",
        "sensor", "--password-file", right},
       std::nullopt,
       1,
       "TLS failure: certificate verify failed: the broker's certificate: certificate has "
       "expired"},
      {"TLS port without TLS",
       {"--mqtt", "127.0.0.1:" + std::to_string(broker.tlsPort()), "--username", "sensor",
        "--password-file", right},
       std::nullopt,
       1,
       ": The connection was lost."},
      {"client certificate",
       {"--mqtt", needsCert, "--cafile", ca, "--cert", broker.clientCertificateFile(), "--key",
        broker.clientKeyFile(), "--username", "sensor", "--password-file", right},
       std::nullopt,
       0,
       nullptr},
      {"no client certificate where one is required",
       {"--mqtt", needsCert, "--cafile", ca, "--username", "sensor", "--password-file", right},
       std::nullopt,
       1,
       // With TLS 1.3 the server's refusal may arrive only after the client has sent its
       // CONNECT; the client library then reports the closed link, not the alert.
       "TLS failure: tlsv13 alert certificate required|: Protocol error|: The connection was "
       "lost."},
      {"refused", {"--mqtt", address(freeLoopbackPort())}, std::nullopt, 1, "Connection refused"},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.passwordVariable) {
      setenv("SENSORNET_MQTT_PASSWORD", c.passwordVariable->c_str(), 1);
    } else {
      unsetenv("SENSORNET_MQTT_PASSWORD");
    }
    std::vector<std::string> argv = feedArgs({"--count", "3", "--period", "0"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process feed(argv, "");
    const int status = feed.waitFor(20s);
    unsetenv("SENSORNET_MQTT_PASSWORD");
    EXPECT_TRUE(exitedWith(status, c.status)) << status << " " << feed.err;
    EXPECT_EQ(feed.out, "");
    EXPECT_EQ(feed.out.find(password), std::string::npos);
    EXPECT_EQ(feed.err.find(password), std::string::npos) << feed.err;
    if (c.status == 0) {
      const FeedSummary summary = splitFeedSummary(feed.err);
      EXPECT_TRUE(summary.found) << feed.err;
      EXPECT_EQ(summary.summary, "1 node, 3 data sets, 3 acknowledged, 0 dropped, 0 refused");
      EXPECT_EQ(summary.before + summary.after, "") << feed.err;
    } else {
      // One line naming the broker, then the reason.
      // The broker as messages name it: the address without its scheme.
      std::string shown = c.args[1];
      if (const std::size_t scheme = shown.find("://"); scheme != std::string::npos)
        shown.erase(0, scheme + 3);
      // A TLS listener closes a plain CONNECT unanswered, as RabbitMQ closes one of MQTT 5: the
      // feed asks once more with 3.1.1, a line of its own, before it names the failure. A TLS 1.3
      // refusal that comes after the CONNECT may look the same.
      const std::string fallback = "sensornet-feed: the broker " + shown +
                                   " closed the connection to an MQTT 5 CONNECT unanswered; "
                                   "connecting again with MQTT 3.1.1\n";
      const std::string name = c.name;
      const bool plainAtTls = name == "mqtt:// on the TLS port" || name == "TLS port without TLS";
      const bool lateRefusal = name == "no client certificate where one is required";
      std::string err = feed.err;
      if (plainAtTls) {
        EXPECT_EQ(err.rfind(fallback, 0), 0U) << err;
      }
      if ((plainAtTls || lateRefusal) && err.rfind(fallback, 0) == 0) err.erase(0, fallback.size());
      const std::string start = "sensornet-feed: error: cannot connect to the broker " + shown;
      EXPECT_EQ(err.rfind(start, 0), 0U) << feed.err;
      EXPECT_TRUE(holdsReason(err, start.size(), c.reason)) << feed.err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << feed.err;
    }
  }
  EXPECT_EQ(broker.log().find(password), std::string::npos);

  // Once connected, the password from the environment is no longer in /proc/PID/environ.
  setenv("SENSORNET_MQTT_PASSWORD", password.c_str(), 1);
  Process feed(feedArgs({"--period", "100", "--mqtt", tls, "--cafile", ca, "--username", "sensor",
                         "--client-id", "environ-feed"}),
               "");
  unsetenv("SENSORNET_MQTT_PASSWORD");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (broker.log().find(" as environ-feed ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(broker.log().find(" as environ-feed "), std::string::npos) << broker.log();
  std::ifstream environ("/proc/" + std::to_string(feed.pid()) + "/environ", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(environ), {}};
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(feed.waitFor(0ms), -1) << feed.err;  // connected and publishing, till its end here
}

TEST_F(MqttBrokerTest, UsageErrorsExit2AndPublishNothing) {
  const MosquittoBroker& broker = broker_;
  MqttSubscriber& subscriber = *subscriber_;
  const std::string mqtt = address(broker.port());
  const std::string readable = broker.directory() + "/mosquitto.conf";
  const std::string fifo = broker.directory() + "/password-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the start of the error line, after "sensornet-feed: error: "
  };
  const std::vector<Case> cases = {
      {{"--mqtt", mqtt, "--topic-prefix", ""}, "--topic-prefix: '' is empty"},
      {{"--mqtt", mqtt, "--topic-prefix", "a+b"}, "--topic-prefix: 'a+b' holds the wildcard '+'"},
      {{"--mqtt", mqtt, "--topic-prefix", "site/#"}, "--topic-prefix: 'site/#' holds the wildcard"},
      {{"--mqtt", mqtt, "--topic-prefix", "a//b"}, "--topic-prefix: 'a//b' has an empty topic"},
      {{"--mqtt", mqtt, "--topic-prefix", "\xC3("}, "--topic-prefix: '\\xc3(' is not valid UTF-8"},
      {{"--mqtt", mqtt, "--subscriber", "N/3"}, "--subscriber: 'N/3' holds the level separator"},
      {{"--mqtt", mqtt, "--subscriber", "+"}, "--subscriber: '+' holds the wildcard '+'"},
      {{"--mqtt", mqtt, "--subscriber", "#"}, "--subscriber: '#' holds the wildcard '#'"},
      {{"--mqtt", mqtt, "--subscriber", ""}, "--subscriber: '' is empty"},
      {{"--mqtt", mqtt, "--subscriber", "N\t3"},
       "--subscriber: 'N\\t3' holds the control character U+0009"},
      {{"--mqtt", mqtt, "--topic-prefix", "a\xC2\x85"},
       "--topic-prefix: 'a\\xc2\\x85' holds the control character U+0085"},
      {{"--mqtt", mqtt, "--subscriber", "N\xEF\xBF\xBF"},
       "--subscriber: 'N\\xef\\xbf\\xbf' holds the noncharacter U+FFFF"},
      {{"--mqtt", mqtt, "--topic-prefix", std::string(65530, 'a')},
       "--topic-prefix and --subscriber: the topic 65538 bytes long is over"},
      {{"--mqtt", mqtt, "--qos", "3"}, "--qos: '3' is not 0, 1 or 2"},
      {{"--mqtt", mqtt, "--queue", "0"}, "--queue: '0' is not a whole number from 1 to 10485"},
      // 10486 data sets of 25 KiB are over 256 MiB.
      {{"--mqtt", mqtt, "--queue", "10486"},
       "--queue: '10486' data sets could take more than the 256 MiB the queue may hold (25 KiB a "
       "data set); at most 10485"},
      {{"--mqtt", mqtt, "--queue", "100000"}, "--queue: '100000' data sets could take more"},
      {{"--mqtt", mqtt, "--client-id", std::string(65536, 'c')},
       "--client-id: 65536 bytes are over the 65535 bytes MQTT allows"},
      {{"--mqtt", mqtt, "--username", std::string(65536, 'u')},
       "--username: 65536 bytes are over the 65535 bytes MQTT allows"},
      {{"--mqtt", mqtt, "--mqtt-version", "4"}, "--mqtt-version: '4' is not 5 or 3.1.1"},
      {{"--mqtt", mqtt, "--mqtt-version", "3.1"}, "--mqtt-version: '3.1' is not 5 or 3.1.1"},
      {{"--mqtt", mqtt, "--max-inflight", "0"},
       "--max-inflight: '0' is not a whole number from 1 to 65535"},
      {{"--mqtt", mqtt, "--max-inflight", "65536"},
       "--max-inflight: '65536' is not a whole number from 1 to 65535"},
      {{"--max-inflight", "5"}, "--max-inflight: only with --mqtt"},
      {{"--mqtt-version", "5"}, "--mqtt-version: only with --mqtt"},
      // Neither can hold a password; reading a FIFO without a writer would block for ever.
      {{"--mqtt", mqtt, "--username", "u", "--password-file", broker.directory()},
       "--password-file: '"},
      {{"--mqtt", mqtt, "--username", "u", "--password-file", fifo}, "--password-file: '"},
      {{"--mqtt", mqtt, "--drain-timeout", "-1"}, "--drain-timeout: '-1' is not a whole number"},
      {{"--mqtt", mqtt, "--format", "text"}, "--format: MQTT carries JSON records"},
      {{"--mqtt", mqtt, "--cafile", "/nonexistent/ca.crt"}, "--cafile: cannot read"},
      {{"--mqtt", mqtt, "--username", "u", "--password-file", "/nonexistent/pw"},
       "--password-file: cannot read"},
      {{"--mqtt", mqtt, "--cafile", readable, "--cert", readable}, "--cert and --key: give both"},
      {{"--mqtt", mqtt, "--cert", readable, "--key", readable}, "--cert: a client certificate"},
      {{"--mqtt", mqtt, "--client-id", ""}, "--client-id: '' is empty"},
      {{"--mqtt", "127.0.0.1:65536"}, "--mqtt: '127.0.0.1:65536' has no port from 1 to 65535"},
      {{"--mqtt", ":1883"}, "--mqtt: ':1883' has no host"},
      {{"--mqtt", "ftp://127.0.0.1"}, "--mqtt: 'ftp://127.0.0.1' has an unknown scheme"},
      {{"--mqtt", "mqtt://" + mqtt, "--cafile", readable},
       "--mqtt: mqtt:// is MQTT without TLS; give mqtts://"},
      {{"--mqtt", mqtt, "--capath", readable}, "--capath: '"},
      {{"--mqtt", mqtt, "--capath", "/nonexistent"}, "--capath: '/nonexistent' is not a readable"},
      {{"--capath", "/tmp"}, "--capath: only with --mqtt"},
      {{"--qos", "1"}, "--qos: only with --mqtt"},
      {{"--mqtt", mqtt, "--password-file", readable}, "--password-file: only with --username"},
      {{"--mqtt"}, "--mqtt: a value is missing"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = feedArgs({"--count", "2", "--period", "0"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process feed(argv, "");
    const int status = feed.waitFor(10s);
    SCOPED_TRACE(c.error);
    EXPECT_TRUE(exitedWith(status, 2)) << status << " " << feed.err;
    EXPECT_EQ(feed.out, "");
    EXPECT_EQ(feed.err.rfind(std::string("sensornet-feed: error: ") + c.error, 0), 0U) << feed.err;
    if (c.args.back() == fifo || c.args.back() == broker.directory()) {
      EXPECT_NE(feed.err.find("' is not a regular file\n"), std::string::npos) << feed.err;
    }
  }
  subscriber.waitQuiet(300ms, 1s);
  EXPECT_TRUE(subscriber.messages().empty());
}

TEST(TopicTextTest, ValidAndInvalidTopicText) {
  using sensornet::mqtt::topicTextError;
  struct Case {
    std::string text;
    bool levels;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"sensornet", true, true},
      {"site/floor-2", true, true},
      {"N3", false, true},
      {"Kn\xC3\xB6tchen", false, true},  // ö in UTF-8
      {"", true, false},
      {"", false, false},
      {"a/b", false, false},
      {"/a", true, false},
      {"a/", true, false},
      {std::string("a\0b", 3), true, false},
      {"a+", false, false},
      {"#", true, false},
      {"\xED\xA0\x80", false, false},  // a surrogate
      {"\xC0\xAF", false, false},      // an overlong '/'
      // Control characters and noncharacters, and the code points right beside them.
      {"N\t3", false, false},
      {"\x1F", false, false},
      {" ", false, true},
      {"~", false, true},
      {"\x7F", false, false},              // DEL
      {"\xC2\x80", false, false},          // U+0080
      {"\xC2\x9F", false, false},          // U+009F
      {"\xC2\xA0", false, true},           // U+00A0
      {"\xEF\xB7\x8F", false, true},       // U+FDCF
      {"\xEF\xB7\x90", false, false},      // U+FDD0
      {"\xEF\xB7\xAF", false, false},      // U+FDEF
      {"\xEF\xB7\xB0", false, true},       // U+FDF0
      {"\xEF\xBF\xBD", false, true},       // U+FFFD
      {"\xEF\xBF\xBE", false, false},      // U+FFFE
      {"\xEF\xBF\xBF", false, false},      // U+FFFF
      {"\xF0\x9F\xBF\xBE", false, false},  // U+1FFFE
      {"\xF0\x90\x80\x80", false, true},   // U+10000
      {"\xF4\x8F\xBF\xBF", false, false},  // U+10FFFF
  };
  for (const Case& c : cases) {
    const bool valid = !topicTextError(c.text, c.levels).has_value();
    EXPECT_EQ(valid, c.valid) << "'" << c.text << "' levels " << c.levels;
    // libmosquitto, which publishes, agrees on one level without wildcards.
    if (c.text.empty() || c.text.find_first_of("/+#") != std::string::npos) continue;
    const bool library =
        mosquitto_validate_utf8(c.text.data(), static_cast<int>(c.text.size())) ==
            MOSQ_ERR_SUCCESS &&
        mosquitto_pub_topic_check2(c.text.data(), c.text.size()) == MOSQ_ERR_SUCCESS;
    EXPECT_EQ(library, c.valid) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace sensornet::testing
