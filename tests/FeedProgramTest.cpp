// SPDX-License-Identifier: MIT
// The built sensornet-feed as a child process: usage errors, help and version, a replay through
// main, output faults and the pacing of --period.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "src/Matching.h"
#include "src/Program.h"
#include "testing/CaseName.h"
#include "testing/FeedReplay.h"
#include "testing/FeedSummary.h"
#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using sensornet::testing::ProcessOptions;

const std::string kFeed = SENSORNET_FEED_BINARY;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args, const ProcessOptions& options = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  args.insert(args.begin(), kFeed);
  Process p(args, "", options);
  const int status = p.waitFor(timeout);
  return {status, p.out, p.err};
}

struct UsageCase {
  std::vector<std::string> args;
  std::string error;  // the first line on standard error
};

// One line naming the option and the value, then "try --help"; status 2; nothing on stdout.
TEST(FeedProgramTest, UsageErrors) {
  const std::string bad = "\xc3\x28";  // a lead byte without its continuation
  const UsageCase cases[] = {
      {{"--bogus"}, "unknown option or unexpected argument: --bogus"},
      {{"extra"}, "unknown option or unexpected argument: extra"},
      {{"--seed"}, "--seed: a value is missing"},
      {{"--seed", "-1"}, "--seed: '-1' is not a whole number from 0 to 4294967295"},
      {{"--seed", "1e3"}, "--seed: '1e3' is not a whole number from 0 to 4294967295"},
      {{"--seed", "12x"}, "--seed: '12x' is not a whole number from 0 to 4294967295"},
      {{"--seed", " 7"}, "--seed: ' 7' is not a whole number from 0 to 4294967295"},
      {{"--seed", "+7"}, "--seed: '+7' is not a whole number from 0 to 4294967295"},
      {{"--seed", "4294967296"}, "--seed: '4294967296' is not a whole number from 0 to 4294967295"},
      {{"--seed", "99999999999999999999999"},
       "--seed: '99999999999999999999999' is not a whole number from 0 to 4294967295"},
      {{"--count", "-3"}, "--count: '-3' is not a whole number from 0 to 18446744073709551615"},
      {{"--count", "18446744073709551616"},
       "--count: '18446744073709551616' is not a whole number from 0 to 18446744073709551615"},
      {{"--period", "-20"},
       "--period: '-20' is not a whole number of milliseconds from 0 to 86400000"},
      {{"--period", "86400001"},
       "--period: '86400001' is not a whole number of milliseconds from 0 to 86400000"},
      {{"--period", "0.5"},
       "--period: '0.5' is not a whole number of milliseconds from 0 to 86400000"},
      {{"--format", "xml"}, "--format: unknown format 'xml' (text, jsonl or csv)"},
      {{"--format", "JSONL"}, "--format: unknown format 'JSONL' (text, jsonl or csv)"},
      {{"--clock", "fake"}, "--clock: unknown clock 'fake' (real or virtual)"},
      {{"--crlf"}, "--crlf: only with --format csv"},
      {{"-f", "jsonl", "--crlf"}, "--crlf: only with --format csv"},
      {{"--criterion", "a", "--criterion", "b", "--criterion", "c", "--criterion", "d"},
       "--criterion: 'd' is a fourth criterion; there are three slots"},
      {{"--criterion", "Acceleration > " + bad},
       "--criterion: 'Acceleration > \\xc3(' is not valid UTF-8"},
      {{"--criterion", "\xed\xa0\x80"}, "--criterion: '\\xed\\xa0\\x80' is not valid UTF-8"},
      {{"--subscriber", "N" + bad}, "--subscriber: 'N\\xc3(' is not valid UTF-8"},
      {{"--seed", "5", "--seed", "6"}, "--seed: At Most 1 required but received 2"},
      // The habit of other clients' -P: the option is named, the secret after it is not.
      {{"--password", "s3cret"}, "unknown option or unexpected argument: --password"},
      {{"--password=s3cret"}, "unknown option or unexpected argument: --password"},
      {{"--count", "1", "--passwd", "s3cret", "extra"},
       "unknown option or unexpected argument: --passwd"},
      // -h is the broker, as in the other MQTT tools: never the help, and never a run that
      // quietly ignores what it did not understand.
      {{"-h"}, "--mqtt: a value is missing"},
      {{"-h", "127.0.0.1", "-p", "27883", "-t", "x"}, "unknown option or unexpected argument: -t"},
      {{"-p", "1884"}, "--port: only with --mqtt"},
      {{"-u", "me"}, "--username: only with --mqtt"},
      {{"-i", "me"}, "--client-id: only with --mqtt"},
      {{"-h", "a", "-p", "0"}, "--port: '0' is not a whole number from 1 to 65535"},
      {{"-h", "a", "-p", "65536"}, "--port: '65536' is not a whole number from 1 to 65535"},
      {{"-h", "a,,b"}, "--mqtt: the address 2 of the list is empty"},
      {{"--mqtt", "a,b", "-h", "c"}, "--mqtt: At Most 1 required but received 2"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ASSERT_EQ(c.error.find("s3cret"), std::string::npos);
    const Outcome r = run(c.args);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_EQ(r.err, "sensornet-feed: error: " + c.error + "\ntry --help\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(FeedProgramTest, HelpListsEveryOptionWithItsDefaultAndVersionNamesTheProject) {
  const Outcome help = run({"--help"});
  ASSERT_TRUE(WIFEXITED(help.status));
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  EXPECT_EQ(help.err, "");
  for (const char* option :
       {"-s,--seed N", "-n,--count N", "--period MS", "--clock real|virtual",
        "-f,--format text|jsonl|csv", "--criterion TEXT", "--subscriber ID", "-q,--qos 0|1|2"}) {
    const std::size_t at = help.out.find(std::string("  ") + option);
    ASSERT_NE(at, std::string::npos) << option;
    const std::string line = help.out.substr(at, help.out.find('\n', at) - at);
    EXPECT_NE(line.find("(default: "), std::string::npos) << line;
  }
  const Outcome version = run({"--version"});
  ASSERT_TRUE(WIFEXITED(version.status));
  EXPECT_EQ(WEXITSTATUS(version.status), 0);
  const std::string first = "sensornet-feed " SENSORNET_PROJECT_VERSION "\n";
  EXPECT_EQ(version.out.substr(0, first.size()), first);
  EXPECT_NE(version.out.find("\nCopyright (c) 2026 The sensornet developers. MIT License"),
            std::string::npos)
      << version.out;
}

// Through main: the same bytes as the core's publication of the replayed generations, exit 0.
TEST(FeedProgramTest, ReplayOfASeed) {
  const Outcome r = run({"--seed", "42", "--count", "2", "--clock", "virtual", "--period", "0"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  // Standard error no terminal and no --progress: the summary alone.
  const sensornet::testing::FeedSummary summary = sensornet::testing::splitFeedSummary(r.err);
  EXPECT_TRUE(summary.found) << r.err;
  EXPECT_EQ(summary.summary, "1 node, 2 data sets, 2 written");
  EXPECT_EQ(summary.before + summary.after, "") << r.err;
  const sensornet::Criteria criteria = {std::string(sensornet::kProgramCriteria[0]),
                                        std::string(sensornet::kProgramCriteria[1]),
                                        std::string(sensornet::kProgramCriteria[2])};
  EXPECT_EQ(r.out, sensornet::testing::replayText(42, 2, 0, "N3", criteria));
}

TEST(FeedProgramTest, FullDeviceIsAnErrorInEveryFormat) {
  for (const char* format : {"text", "jsonl", "csv"}) {
    SCOPED_TRACE(format);
    ProcessOptions options;
    options.stdoutPath = "/dev/full";
    const Outcome r =
        run({"--seed", "1", "--count", "3", "--period", "0", "--format", format}, options);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, "sensornet-feed: error: writing standard output: No space left on device\n");
  }
}

// Started with SIGHUP ignored (nohup, a shell's trap ''), the feed leaves it so: a hangup does
// not stop it, and the SIGTERM sent right after it is what ends the run.
TEST(FeedProgramTest, AnIgnoredHangupStaysIgnored) {
  Process p({"/bin/sh", "-c",
             "trap '' HUP; exec '" + kFeed + "' --count 1000 --period 20 --format jsonl"},
            "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.out.empty() && std::chrono::steady_clock::now() < deadline)
    p.readFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(p.out.empty());
  // Both pending at once would be taken SIGHUP first: only an ignored one leaves SIGTERM the stop.
  ::kill(p.pid(), SIGHUP);
  ::kill(p.pid(), SIGTERM);
  const int status = p.waitFor(std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " " << p.err;
  const sensornet::testing::FeedSummary summary = sensornet::testing::splitFeedSummary(p.err);
  EXPECT_TRUE(summary.found) << p.err;
  EXPECT_EQ(summary.after.rfind("sensornet-feed: stopped by SIGTERM after ", 0), 0U) << p.err;
}

// A reader that goes away ends the feed by SIGPIPE, quietly, and `| head` ends with status 0.
TEST(FeedProgramTest, ClosedPipeEndsQuietly) {
  Process p({kFeed, "--period", "0", "--format", "jsonl"}, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.out.empty() && std::chrono::steady_clock::now() < deadline)
    p.readFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(p.out.empty());
  p.closeStdout();
  const int status = p.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(p.err, "");

  Process shell({"/bin/sh", "-c", "'" + kFeed + "' --period 0 | head -c 5000"}, "");
  const int shellStatus = shell.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(shellStatus));
  EXPECT_EQ(WEXITSTATUS(shellStatus), 0);
  EXPECT_EQ(shell.out.size(), 5000U);
  EXPECT_EQ(shell.err, "");
}

// Data set i starts at start + i * 20 ms: the real stamps of 50 data sets stay on that grid.
// A pause of 20 ms after each data set would fall behind by the time of each generation and
// write, and by each oversleep, all added up.
TEST(FeedProgramTest, PeriodDoesNotDrift) {
  const Outcome r = run({"--count", "50", "--period", "20", "--format", "jsonl"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  std::vector<long> ms;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto record = nlohmann::json::parse(r.out.substr(at, end - at));
    const std::string time = record["time"];  // "2026-12-15T23:33:30.162+03:00"
    ms.push_back(std::stol(time.substr(11, 2)) * 3600000 + std::stol(time.substr(14, 2)) * 60000 +
                 std::stol(time.substr(17, 2)) * 1000 + std::stol(time.substr(20, 3)));
  }
  ASSERT_EQ(ms.size(), 50U);
  std::vector<long> late;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    long elapsed = ms[i] - ms[0];
    if (elapsed < 0) elapsed += 86400000;  // past midnight
    late.push_back(elapsed - static_cast<long>(i) * 20);
    EXPECT_GE(late.back(), -1) << i;  // never early (1 ms for the stamps' truncation)
  }
  // A busy machine may wake any one data set late; drift lifts every later one. So the least
  // lateness of the last ten data sets is held to that of the first ten.
  const long first = *std::min_element(late.begin(), late.begin() + 10);
  const long last = *std::min_element(late.end() - 10, late.end());
  EXPECT_LE(last - first, 4) << "data sets fell behind the 20 ms grid";
}

// Reads the feed's standard output until a data set is out, 10 s at most; whether it came. Past
// the CSV header: every data set in any format is over 4096 bytes.
bool readPastFirstDataSet(Process& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.out.size() < 4096 && std::chrono::steady_clock::now() < deadline)
    p.readFor(std::chrono::milliseconds(50));
  return p.out.size() >= 4096;
}

// A signal ends the data sets after the one under way: whole data sets on standard output, one
// line on standard error, and the end by that same signal, in every format.
TEST(FeedProgramTest, ASignalEndsTheRunByThatSignalAfterWholeDataSets) {
  struct Case {
    const char* format;
    int signal;
    const char* name;
  };
  const Case cases[] = {{"text", SIGINT, "SIGINT"},
                        {"jsonl", SIGTERM, "SIGTERM"},
                        {"csv", SIGINT, "SIGINT"},
                        {"text", SIGTERM, "SIGTERM"},
                        {"jsonl", SIGHUP, "SIGHUP"}};
  constexpr std::uint32_t kSeed = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.name);
    Process p({kFeed, "--seed", std::to_string(kSeed), "--count", "1000", "--period", "20",
               "--clock", "virtual", "--format", c.format},
              "");
    ASSERT_TRUE(readPastFirstDataSet(p)) << p.err;
    ::kill(p.pid(), c.signal);
    const int status = p.waitFor(std::chrono::seconds(10));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << " " << p.err;
    // The summary, then "sensornet-feed: stopped by SIGINT after N of 1000 data sets; N written"
    const sensornet::testing::FeedSummary summary = sensornet::testing::splitFeedSummary(p.err);
    ASSERT_TRUE(summary.found) << p.err;
    EXPECT_EQ(summary.before, "") << p.err;
    const std::string head = std::string("sensornet-feed: stopped by ") + c.name + " after ";
    ASSERT_EQ(summary.after.rfind(head, 0), 0U) << p.err;
    const std::size_t digits = summary.after.find_first_not_of("0123456789", head.size());
    const std::string n = summary.after.substr(head.size(), digits - head.size());
    ASSERT_FALSE(n.empty()) << p.err;
    EXPECT_EQ(summary.after, head + n + " of 1000 data sets; " + n + " written\n");
    EXPECT_EQ(summary.summary, "1 node, " + n + " data sets, " + n + " written");
    const std::uint64_t made = std::stoull(n);
    EXPECT_GT(made, 0U);
    if (std::string(c.format) == "text") {
      const sensornet::Criteria criteria = {std::string(sensornet::kProgramCriteria[0]),
                                            std::string(sensornet::kProgramCriteria[1]),
                                            std::string(sensornet::kProgramCriteria[2])};
      EXPECT_EQ(p.out, sensornet::testing::replayText(kSeed, made, 20, "N3", criteria));
    } else if (std::string(c.format) == "jsonl") {
      std::uint64_t seq = 0;
      std::size_t at = 0;
      for (std::size_t end; (end = p.out.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_EQ(nlohmann::json::parse(p.out.substr(at, end - at)).at("seq"), seq++);
      EXPECT_EQ(at, p.out.size());  // nothing after the last line end
      EXPECT_EQ(seq, made);
    } else {
      // Whole rows only; the last one is of data set N - 1.
      ASSERT_GE(p.out.size(), 2U);
      EXPECT_EQ(p.out.back(), '\n');
      const std::size_t last = p.out.rfind('\n', p.out.size() - 2);
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(p.out.substr(last + 1, n.size() + 1), std::to_string(made - 1) + ",") << p.out;
    }
  }
}

// A second signal cuts short what the stop waits for (here nothing: the data set under way is
// finished) and the run still ends as after the first alone: the summary, the line naming the
// first and the end by that one. Which of two signals sent at once is taken first is up to the
// kernel (any of the feed's threads may take either), so the line names the end's signal. (The
// third signal's end is tested in process, in StopSignalsTest.)
struct SecondSignalCase {
  const char* name;
  int first, second;
};

void PrintTo(const SecondSignalCase& c, std::ostream* os) { *os << c.name; }

class FeedSignalsTest : public ::testing::TestWithParam<SecondSignalCase> {};

TEST_P(FeedSignalsTest, ASecondSignalStillEndsWithTheSummaryByTheFirst) {
  const SecondSignalCase& c = GetParam();
  constexpr std::uint32_t kSeed = 32;
  Process p({kFeed, "--seed", std::to_string(kSeed), "--count", "1000", "--period", "20", "--clock",
             "virtual", "--format", "jsonl"},
            "");
  ASSERT_TRUE(readPastFirstDataSet(p)) << p.err;
  ::kill(p.pid(), c.first);
  ::kill(p.pid(), c.second);
  const int status = p.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << p.err;
  const int by = WTERMSIG(status);
  ASSERT_TRUE(by == c.first || by == c.second) << status << " " << p.err;
  const sensornet::testing::FeedSummary summary = sensornet::testing::splitFeedSummary(p.err);
  ASSERT_TRUE(summary.found) << p.err;
  EXPECT_EQ(summary.before, "") << p.err;
  const std::string name = by == SIGINT ? "SIGINT" : by == SIGHUP ? "SIGHUP" : "SIGTERM";
  const std::string head = "sensornet-feed: stopped by " + name + " after ";
  ASSERT_EQ(summary.after.rfind(head, 0), 0U) << p.err;
  const std::size_t digits = summary.after.find_first_not_of("0123456789", head.size());
  const std::string n = summary.after.substr(head.size(), digits - head.size());
  ASSERT_FALSE(n.empty()) << p.err;
  EXPECT_EQ(summary.after, head + n + " of 1000 data sets; " + n + " written\n");
  // Whole records only, seq 0 to N - 1.
  std::uint64_t seq = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = p.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_EQ(nlohmann::json::parse(p.out.substr(at, end - at)).at("seq"), seq++);
  EXPECT_EQ(at, p.out.size());
  EXPECT_EQ(std::to_string(seq), n);
}

INSTANTIATE_TEST_SUITE_P(Signals, FeedSignalsTest,
                         ::testing::Values(SecondSignalCase{"SIGINT then SIGTERM", SIGINT, SIGTERM},
                                           SecondSignalCase{"SIGHUP then SIGINT", SIGHUP, SIGINT},
                                           SecondSignalCase{"SIGTERM twice", SIGTERM, SIGTERM}),
                         sensornet::testing::caseName<SecondSignalCase>);

// What the password file holds, read before any connection: a NUL or a line over MQTT's 65535
// bytes fails the run with the reason and no secret shown; 65535 bytes are taken (the connection
// to a port where nothing listens is what fails then).
TEST(FeedProgramTest, PasswordFileContent) {
  const std::string path =
      ::testing::TempDir() + "sensornet-feed-password-" + std::to_string(getpid());
  struct Case {
    const char* name;
    std::string content;
    std::string err;  // the start of the one line on standard error; F is the file
  };
  const Case cases[] = {
      {"a NUL", std::string("s3cret\0tail\n", 12),
       "sensornet-feed: error: the password in the file F holds a NUL byte"},
      {"65536 bytes", std::string(65536, 's') + "\n",
       "sensornet-feed: error: the password in the file F is longer than the 65535 bytes"},
      {"65535 bytes", std::string(65535, 's') + "\n",
       "sensornet-feed: error: cannot connect to the broker 127.0.0.1:1: "},
      {"no line end", "s3cret",
       "sensornet-feed: error: cannot connect to the broker 127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << c.content;
    }
    const Outcome r =
        run({"--count", "1", "--mqtt", "127.0.0.1:1", "--username", "u", "--password-file", path});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << " " << r.err;
    std::string err = c.err;
    if (const std::size_t f = err.find(" F "); f != std::string::npos) err.replace(f + 1, 1, path);
    EXPECT_EQ(r.err.rfind(err, 0), 0U) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("sss"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  std::remove(path.c_str());
}

}  // namespace
