// SPDX-License-Identifier: MIT
// A fleet of 1,000,000 nodes starts at once and answers a signal within a second in each phase
// of a run: the feed while its engines are still being seeded (round 0) and once every node runs
// (its drain to a broker is MqttTest's), the live checker at its start, while it verifies the
// first records of its nodes, while its workers drain a backlog, while it counts the
// notifications of a fleet that never came, and (a fleet of three) while it waits for the
// notifications still due. The built feed and checker, with a mosquitto of the test's own on a
// free loopback port.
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
#include "testing/MqttRelay.h"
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
// The answer a signal must have: the process ended within this of the signal. The promise is the
// built program's, which the release build checks; under the sanitizers the same work takes two
// to three times the CPU (the end's pass over a million nodes came to 1.02 s in the clang
// assertions build), so there the bound is three times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
constexpr std::chrono::milliseconds kAnswer{kSanitized ? 3000 : 1000};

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

// The last number before " word" in `text` (as "1,234 acknowledged"), 0 when there is none.
std::uint64_t lastCount(const std::string& text, const std::string& word) {
  const std::size_t at = text.rfind(" " + word);
  if (at == std::string::npos) return 0;
  std::size_t begin = at;
  while (begin > 0 &&
         (std::isdigit(static_cast<unsigned char>(text[begin - 1])) != 0 || text[begin - 1] == ','))
    --begin;
  std::string digits = text.substr(begin, at - begin);
  std::erase(digits, ',');
  return digits.empty() ? 0 : std::stoull(digits);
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

// The live checker's answer: the line naming the signal, then the summary and the exit, all
// within kAnswer of the signal. `after` is taken as the process is seen ended (reaped within
// 5 ms), before the rest of its output is read.
struct CheckEnd {
  bool said = false;  // the line "the live check ended: ... came", or the one asked for
  int status = -1;
  std::optional<Clock::duration> after;
};
CheckEnd signalChecker(Process& p, int signal, const std::string& line) {
  const auto sent = Clock::now();
  ::kill(p.pid(), signal);
  CheckEnd end;
  while (p.running() && Clock::now() - sent < 10s) p.readFor(5ms);
  if (!p.running()) end.after = Clock::now() - sent;
  end.status = p.waitFor(10s);
  end.said = p.err.find(line) != std::string::npos;
  return end;
}

// The figure a failed bound shows: milliseconds.
long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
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

// At its start, subscribed and nothing received yet: the summary of nothing (one pass over the
// million nodes) and the exit within a second of the signal.
TEST(StartStopTest, ASignalEndsTheLiveCheckOfAMillionNodesWithinASecondAtItsStart) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--count", "2"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  const CheckEnd end = signalChecker(checker, SIGINT, "the live check ended: SIGINT came\n");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":2000000,)"), std::string::npos) << checker.out;
}

// While records of a running fleet of a million nodes arrive, each of a node never heard from
// before (its state made as it comes), and are verified.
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
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  // Without a count only the gaps below each node's highest seq are missing: none, as each node
  // sent at most one data set. (A notification still on its way at the unsubscribe may be
  // missing, so the status is not asked for.)
  EXPECT_TRUE(WIFEXITED(end.status)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":0,)"), std::string::npos) << checker.out;
  EXPECT_NE(checker.out.find(R"("corrupt":0,)"), std::string::npos) << checker.out;
}

// Stopped (SIGSTOP) while the feed goes on, the checker has a backlog at the broker and in its
// socket when it runs again: the signal then finds its workers draining full hand-offs.
TEST(StartStopTest, ASignalEndsTheLiveCheckOfAMillionNodesWithinASecondWhileItDrains) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--seed", "9", "--threads", "1", "--progress"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed({kFeed, "--seed", "9", "--nodes", kMillion, "--rate", "5000", "--progress", "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port())},
               "");
  ASSERT_TRUE(awaitCount(checker, 0, "received", 100, 20s)) << checker.err;
  ASSERT_EQ(::kill(checker.pid(), SIGSTOP), 0);
  // Two thousand data sets published while the checker stands still (what the broker queues
  // for it, up to its limit, and what the socket holds).
  feed.readFor(10ms);
  const std::size_t from = feed.err.size();
  const bool backlog =
      awaitCount(feed, from, "acknowledged", lastCount(feed.err, "acknowledged") + 2000, 20s);
  ::kill(checker.pid(), SIGCONT);
  ASSERT_TRUE(backlog) << feed.err;
  const CheckEnd end = signalChecker(checker, SIGINT, "the live check ended: SIGINT came\n");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  EXPECT_TRUE(WIFEXITED(end.status)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("corrupt":0,)"), std::string::npos) << checker.out;
}

// With the seed known and notifications counted, the end replays every node it never heard
// from, to count its matching data sets: about 25 s at a million nodes. The first signal alone
// bounds that count (cli::SignalStop::kGrace): the summary and the exit within a second, its
// missing notifications named a lower bound, and the run fails.
TEST(StartStopTest, TheFirstSignalCutsTheCountOfMissingNotificationsShort) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--seed", "9", "--count", "2"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  const CheckEnd end = signalChecker(checker, SIGINT, "the live check ended: SIGINT came\n");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  EXPECT_NE(checker.err.find("sensornet-check: error: SIGINT cut the count of missing "
                             "notifications short 300 ms after it came, after node N"),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":2000000,)"), std::string::npos) << checker.out;
}

// A second signal cuts the count at once, without its grace. Sent together, the two may be taken
// by two threads in either order: the summary names the one taken second.
TEST(StartStopTest, ASecondSignalCutsTheCountOfMissingNotificationsShort) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(liveCheck(broker.port(), {"--seed", "9", "--count", "2"}), "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  ::kill(checker.pid(), SIGINT);
  const CheckEnd end = signalChecker(checker, SIGTERM, "sensornet-check: error: a second SIG");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  const bool interruptFirst =
      checker.err.find("sensornet-check: the live check ended: SIGINT came") != std::string::npos;
  const std::string second = interruptFirst ? "SIGTERM" : "SIGINT";
  EXPECT_NE(checker.err.find("sensornet-check: the live check ended: " +
                             std::string(interruptFirst ? "SIGINT" : "SIGTERM") + " came"),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.err.find("sensornet-check: error: a second " + second +
                             " cut the count of missing notifications short after node N"),
            std::string::npos)
      << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":2000000,)"), std::string::npos) << checker.out;
}

// Every record of a small fleet has come and its notifications are still due (one never comes):
// the end waits for them, and a signal meanwhile ends the run within a second, with the
// summary's verdict.
TEST(StartStopTest, ASignalEndsTheLiveCheckWithinASecondWhileItWaitsForNotifications) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  using sensornet::testing::MqttRelay;
  using sensornet::testing::RelayAction;
  MqttRelay relay(broker.port(), "in", "out", {{true, 0, {}, 0, RelayAction::kDrop, {}, {}}});
  ASSERT_TRUE(relay.ok());
  const std::string at = "127.0.0.1:" + std::to_string(broker.port());
  Process checker({kCheck, "--mqtt", at, "--topic-prefix", "out", "--nodes", "3", "--count", "20",
                   "--period", "20", "--clock", "virtual", "--json", "--progress"},
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed({kFeed, "--seed", "9", "--nodes", "3", "--count", "20", "--period", "20", "--clock",
                "virtual", "--mqtt", at, "--topic-prefix", "in"},
               "");
  // Every record received: the wait for the notifications (5 s without a message) has begun.
  ASSERT_TRUE(awaitCount(checker, 0, "received", 60, 20s)) << checker.err;
  const CheckEnd end = signalChecker(checker, SIGTERM, "the live check ended: SIGTERM came\n");
  ASSERT_TRUE(end.said) << checker.err;
  ASSERT_TRUE(end.after) << checker.err;
  EXPECT_LT(*end.after, kAnswer) << ms(*end.after) << " ms";
  EXPECT_TRUE(exitedWith(end.status, 1)) << end.status << " " << checker.err;
  EXPECT_NE(checker.out.find(R"("missing":1,)"), std::string::npos) << checker.out;
}

}  // namespace
