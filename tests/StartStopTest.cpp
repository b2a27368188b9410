// SPDX-License-Identifier: MIT
// A fleet of 1,000,000 nodes starts at once and answers a signal within a second in each phase
// of a run: the feed while its engines are still being seeded (round 0) and once every node runs
// (its drain to a broker is MqttTest's), the live checker at its start, while it verifies, and
// while it counts the notifications of a fleet that never came. The built feed and
// checker, with a mosquitto of the test's own on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/CheckerReady.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace {

using namespace std::chrono_literals;
using sensornet::testing::awaitSaid;
using sensornet::testing::awaitSubscribed;
using sensornet::testing::MosquittoBroker;
using sensornet::testing::Process;
using Clock = std::chrono::steady_clock;

constexpr const char* kFeed = SENSORNET_FEED_BINARY;
constexpr const char* kCheck = SENSORNET_CHECK_BINARY;
constexpr const char* kMillion = "1000000";
// The answer a signal must have: the process ended within this of the signal.
constexpr auto kAnswer = 1s;

// The CPU seconds, user and system, the process `pid` has used so far (its /proc/PID/stat).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  for (std::size_t i = at + 2; i < stat.size();) {
    const std::size_t end = stat.find(' ', i);
    fields.push_back(stat.substr(i, end - i));
    if (end == std::string::npos) break;
    i = end + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Waits (at most `bound`) until standard output holds `text`; whether it came.
bool awaitOut(Process& p, const std::string& text, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (p.out.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !p.running()) return false;
    p.readFor(20ms);
  }
  return true;
}

// Waits (at most `bound`) for a line on standard error, from byte `from` on, whose number before
// " word" (as "1,234 received") is at least `least`; whether one came.
bool awaitCount(Process& p, std::size_t from, const std::string& word, std::uint64_t least,
                std::chrono::seconds bound) {
  const std::string after = " " + word;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    for (std::size_t at = p.err.find(after, from); at != std::string::npos;
         at = p.err.find(after, at + 1)) {
      std::size_t begin = at;
      while (begin > 0 && (std::isdigit(static_cast<unsigned char>(p.err[begin - 1])) != 0 ||
                           p.err[begin - 1] == ','))
        --begin;
      std::string digits = p.err.substr(begin, at - begin);
      std::erase(digits, ',');
      if (!digits.empty() && std::stoull(digits) >= least) return true;
    }
    if (Clock::now() >= deadline || !p.running()) return false;
    p.readFor(50ms);
  }
}

// Sends `signal` and waits for the end: its wait status and how long after the signal it came
// (none when the process outlived 10 s).
struct End {
  int status = -1;
  std::optional<Clock::duration> after;
};
End signalAndWait(Process& p, int signal) {
  const auto sent = Clock::now();
  ::kill(p.pid(), signal);
  End end;
  end.status = p.waitFor(10s);
  if (end.status != -1) end.after = Clock::now() - sent;
  return end;
}

// The live checker's answer: the line naming the signal at once, then the summary, which at a
// million nodes takes a pass over every node (about 0.3 CPU seconds, so more than a second of a
// machine that others load): it must come within kSummary.
constexpr auto kSummary = 5s;
struct CheckEnd {
  std::optional<Clock::duration> said;  // the line "the live check ended: ... came"
  int status = -1;
  std::optional<Clock::duration> after;
};
CheckEnd signalChecker(Process& p, int signal, const std::string& line) {
  const auto sent = Clock::now();
  ::kill(p.pid(), signal);
  CheckEnd end;
  if (awaitSaid(p, line, 10s)) end.said = Clock::now() - sent;
  end.status = p.waitFor(10s);
  if (end.status != -1) end.after = Clock::now() - sent;
  return end;
}

bool endedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A million nodes, 100 data sets a second in all: the first data set at once, and no node after
// the first thousand seeded for ten seconds. Before the engines were seeded lazily, the first
// data set came after 3 to 9 CPU seconds, and a signal meanwhile waited for all of them.
TEST(StartStopTest, TheFeedStartsAtOnceAndASignalEndsItWhileSeeding) {
  Process feed({kFeed, "--seed", "7", "--nodes", kMillion, "--rate", "100", "--clock", "virtual",
                "--format", "jsonl"},
               "");
  ASSERT_TRUE(awaitOut(feed, "\n", 20s)) << feed.err;
  const double cpu = cpuSeconds(feed.pid());
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 1.0) << "CPU seconds before the first data set";
  EXPECT_EQ(feed.out.rfind(R"({"seq":0,"seed":7,"time":"1970-01-01T03:00:07.000+03:00",)", 0), 0U)
      << feed.out.substr(0, 80);
  const End end = signalAndWait(feed, SIGINT);
  ASSERT_TRUE(end.after) << feed.err;
  EXPECT_LT(*end.after, kAnswer);
  EXPECT_TRUE(endedBy(end.status, SIGINT)) << end.status << " " << feed.err;
  EXPECT_NE(feed.err.find("sensornet-feed: stopped by SIGINT after "), std::string::npos)
      << feed.err;
}

// Every node seeded: the signal comes in round 1.
TEST(StartStopTest, ASignalEndsTheFeedWithinASecondOnceEveryNodeRuns) {
  Process feed({kFeed, "--seed", "7", "--nodes", "100", "--rate", "1000", "--clock", "virtual",
                "--format", "jsonl"},
               "");
  ASSERT_TRUE(awaitOut(feed, R"("seq":1,)", 20s)) << feed.err;
  const End end = signalAndWait(feed, SIGINT);
  ASSERT_TRUE(end.after) << feed.err;
  EXPECT_LT(*end.after, kAnswer);
  EXPECT_TRUE(endedBy(end.status, SIGINT)) << end.status << " " << feed.err;
}

std::vector<std::string> liveCheck(int port, std::vector<std::string> more) {
  std::vector<std::string> args = {kCheck,    "--mqtt", "127.0.0.1:" + std::to_string(port),
                                   "--nodes", kMillion, "--rate",
                                   "1000",    "--json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// At its start, subscribed and nothing received yet: the summary of nothing at once.
TEST(StartStopTest, ASignalEndsTheLiveCheckOfAMillionNodesWithinASecondAtItsStart) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--count", "2"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  const CheckEnd end = signalChecker(checker, SIGINT, "the live check ended: SIGINT came\n");
  ASSERT_TRUE(end.said) << checker.err;
  EXPECT_LT(*end.said, kAnswer);
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kSummary);
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":2000000,)"), std::string::npos) << checker.out;
}

// While records of a running fleet of a million nodes arrive and are verified.
TEST(StartStopTest, ASignalEndsTheLiveCheckOfAMillionNodesWithinASecondWhileItVerifies) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--seed", "9", "--progress"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed({kFeed, "--seed", "9", "--nodes", kMillion, "--rate", "1000", "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port())},
               "");
  ASSERT_TRUE(awaitCount(checker, 0, "received", 100, 20s)) << checker.err;
  const CheckEnd end = signalChecker(checker, SIGINT, "the live check ended: SIGINT came\n");
  ASSERT_TRUE(end.said) << checker.err;
  EXPECT_LT(*end.said, kAnswer);
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kSummary);
  // Without a count only the gaps below each node's highest seq are missing: none, as each node
  // sent at most one data set. (A notification still on its way at the unsubscribe may be
  // missing, so the status is not asked for.)
  EXPECT_TRUE(WIFEXITED(end.status)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":0,)"), std::string::npos) << checker.out;
  EXPECT_NE(checker.out.find(R"("corrupt":0,)"), std::string::npos) << checker.out;
}

// With the seed known and notifications counted, the end replays every node it never heard
// from, to count its matching data sets: about 25 s at a million nodes. The first signal starts
// that count, a second cuts it short: the summary comes as after any end (within kSummary, not
// the minutes the count takes on a loaded machine), its missing notifications named a lower
// bound, and the run fails.
TEST(StartStopTest, ASecondSignalCutsTheCountOfMissingNotificationsShort) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--seed", "9", "--count", "2", "--notifications"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  ::kill(checker.pid(), SIGINT);
  ASSERT_TRUE(awaitSaid(checker, "the live check ended: SIGINT came", 10s)) << checker.err;
  EXPECT_EQ(checker.waitFor(300ms), -1) << checker.err;  // counting
  const CheckEnd end = signalChecker(checker, SIGTERM, "sensornet-check: error: a second SIGTERM");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kSummary);
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  EXPECT_NE(checker.err.find("sensornet-check: error: a second SIGTERM cut the count of missing "
                             "notifications short after node N"),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":2000000,)"), std::string::npos) << checker.out;
}

}  // namespace
