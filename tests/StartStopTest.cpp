// SPDX-License-Identifier: MIT
// A fleet of 1,000,000 nodes starts at once and answers a signal within a second in each phase
// of a run: the feed while its engines are still being seeded (round 0) and once every node runs
// (its drain to a broker is MqttTest's). The built feed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/Process.h"

namespace {

using namespace std::chrono_literals;
using sensornet::testing::Process;
using Clock = std::chrono::steady_clock;

constexpr const char* kFeed = SENSORNET_FEED_BINARY;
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

bool endedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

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

}  // namespace
