// SPDX-License-Identifier: MIT
// Progress a person and a parser can read, in the built programs: --progress-format jsonl lines
// and the feed's --json summary read back with nlohmann-json, keys fixed; and on a terminal (a
// pseudo-terminal the test holds) the text line rewritten in place, with every other line
// starting on a line of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/CheckerReady.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Every line of `text` as a JSON object; fails the test at a line that is none.
std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

TEST(ProgressFormat, FeedJsonLinesAndJsonSummaryOnStandardOutput) {
  // 12 data sets 200 ms apart: over two seconds, so at least two progress lines.
  Process feed({SENSORNET_FEED_BINARY, "--count", "12", "--period", "200", "--progress",
                "--progress-format", "jsonl", "--json"},
               "");
  ASSERT_TRUE(exitedWith(feed.waitFor(30s), 0)) << feed.err;
  const std::vector<Json> lines = jsonLines(feed.err);
  ASSERT_GE(lines.size(), 3U) << feed.err;
  std::uint64_t produced = 0;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    EXPECT_EQ(keysOf(lines[k]), (std::vector<std::string>{"produced", "rate"})) << lines[k];
    const auto now = lines[k]["produced"].get<std::uint64_t>();
    EXPECT_GE(now, produced);
    EXPECT_LT(now, 12U);
    EXPECT_TRUE(lines[k]["rate"].is_number());
    produced = now;
  }
  const Json& summary = lines.back();
  EXPECT_EQ(keysOf(summary),
            (std::vector<std::string>{"nodes", "data_sets", "seconds", "rate", "written"}));
  EXPECT_EQ(summary["nodes"], 1);
  EXPECT_EQ(summary["data_sets"], 12);
  EXPECT_EQ(summary["written"], 12);
  EXPECT_GE(summary["seconds"].get<double>(), 2.1);
  // Standard output is the data sets alone, as without the options.
  Process plain({SENSORNET_FEED_BINARY, "--count", "12", "--period", "0", "--seed", "5", "--clock",
                 "virtual"},
                "");
  Process json({SENSORNET_FEED_BINARY, "--count", "12", "--period", "0", "--seed", "5", "--clock",
                "virtual", "--json", "--progress-format", "jsonl"},
               "");
  ASSERT_TRUE(exitedWith(plain.waitFor(30s), 0));
  ASSERT_TRUE(exitedWith(json.waitFor(30s), 0));
  EXPECT_TRUE(json.out == plain.out);
  EXPECT_FALSE(plain.out.empty());
}

TEST(ProgressFormat, FeedAndCheckerOverMqtt) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string at = "127.0.0.1:" + std::to_string(broker.port());
  Process checker({SENSORNET_CHECK_BINARY, "--mqtt", at, "--nodes", "3", "--count", "8", "--period",
                   "300", "--progress", "--progress-format", "jsonl", "--json"},
                  "");
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed({SENSORNET_FEED_BINARY, "--mqtt", at, "--nodes", "3", "--count", "8", "--period",
                "300", "--qos", "1", "--progress", "--progress-format", "jsonl", "--json"},
               "");
  ASSERT_TRUE(exitedWith(feed.waitFor(60s), 0)) << feed.err;
  ASSERT_TRUE(exitedWith(checker.waitFor(60s), 0)) << checker.err;

  const std::vector<Json> lines = jsonLines(feed.err);
  ASSERT_GE(lines.size(), 2U) << feed.err;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k)
    EXPECT_EQ(keysOf(lines[k]),
              (std::vector<std::string>{"produced", "rate", "acknowledged", "messages_in_flight",
                                        "queued", "dropped", "connections_up", "connections"}))
        << lines[k];
  const Json& summary = lines.back();
  EXPECT_EQ(keysOf(summary),
            (std::vector<std::string>{"nodes", "data_sets", "seconds", "rate", "acknowledged",
                                      "dropped", "refused", "lost", "qos"}));
  EXPECT_EQ(summary["nodes"], 3);
  EXPECT_EQ(summary["data_sets"], 24);
  EXPECT_EQ(summary["acknowledged"], 24);
  EXPECT_EQ(summary["dropped"], 0);
  EXPECT_EQ(summary["refused"], 0);
  EXPECT_EQ(summary["qos"], 1);

  // The checker's lines on standard error: one "subscribed" text line, then JSON alone.
  const std::string err = checker.err.substr(checker.err.find('\n') + 1);
  const std::vector<Json> checks = jsonLines(err);
  ASSERT_GE(checks.size(), 1U) << checker.err;
  for (const Json& j : checks) {
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"rate", "received", "missing_so_far", "duplicates",
                                        "out_of_order", "corrupt_messages", "retained", "stale",
                                        "misrouted", "p50_ms", "p99_ms"}))
        << j;
    EXPECT_LE(j["received"].get<std::uint64_t>(), 24U);
  }
  EXPECT_EQ(summaryOf(checker)["received"], 24);
}

// The program under a pseudo-terminal as its standard error (output processing off, so that the
// bytes are the program's own), standard output to /dev/null; all it wrote there.
std::string underTerminal(const std::vector<std::string>& argv) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    termios t{};
    tcgetattr(0, &t);
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has ended
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return out;
}

TEST(ProgressFormat, OnATerminalTheLineIsRewrittenInPlace) {
  // Feed: 12 data sets 200 ms apart, progress lines without --progress (a terminal), then the
  // summary on a line of its own.
  const std::string feed =
      underTerminal({SENSORNET_FEED_BINARY, "--count", "12", "--period", "200"});
  static const std::regex kFeed(
      "(\\rsensornet-feed: progress: [0-9]+ produced, [0-9]+\\.[0-9]/s\\x1b\\[K){2,}"
      "\\nsensornet-feed: 1 node, 12 data sets in [0-9.]+ s \\([0-9.]+/s\\), 12 written\\n");
  EXPECT_TRUE(std::regex_match(feed, kFeed)) << ::testing::PrintToString(feed);

  // Checker: a capture of two nodes on its standard input, the end's line in place too, then
  // the summary on standard output (/dev/null here) after a newline that ends the open line.
  const std::string check = underTerminal(
      {"/bin/sh", "-c",
       std::string(SENSORNET_FEED_BINARY) + " --nodes 2 --count 10 --period 0 --format jsonl | " +
           SENSORNET_CHECK_BINARY + " --format jsonl --keep-going --nodes 2 --count 10"});
  static const std::regex kCheck(
      "sensornet-feed: 2 nodes, 20 data sets in [0-9.]+ s \\([0-9.]+/s\\), 20 written\\n"
      "(\\rsensornet-check: progress: [0-9.]+/s, [0-9]+ received, [^\\r\\n]*\\x1b\\[K)+\\n|"
      "(\\rsensornet-check: progress: [0-9.]+/s, [0-9]+ received, [^\\r\\n]*\\x1b\\[K)+\\n"
      "sensornet-feed: 2 nodes, 20 data sets in [0-9.]+ s \\([0-9.]+/s\\), 20 written\\n\\n?");
  EXPECT_TRUE(std::regex_match(check, kCheck)) << ::testing::PrintToString(check);
}

TEST(ProgressFormat, UnknownFormatsAndFlagsWithoutKeepGoingAreUsageErrors) {
  Process feed({SENSORNET_FEED_BINARY, "--progress-format", "xml"}, "");
  EXPECT_TRUE(exitedWith(feed.waitFor(10s), 2));
  EXPECT_EQ(feed.err,
            "sensornet-feed: error: --progress-format: unknown format 'xml' (text or jsonl)\n"
            "try --help\n");
  Process check({SENSORNET_CHECK_BINARY, "--progress-format", "jsonl"}, "");
  EXPECT_TRUE(exitedWith(check.waitFor(10s), 2));
  EXPECT_NE(check.err.find("--progress-format needs --keep-going"), std::string::npos) << check.err;
  Process metrics({SENSORNET_CHECK_BINARY, "--metrics", "0"}, "");
  EXPECT_TRUE(exitedWith(metrics.waitFor(10s), 2));
  EXPECT_NE(metrics.err.find("--metrics needs --keep-going"), std::string::npos) << metrics.err;
}

}  // namespace
}  // namespace sensornet::testing
