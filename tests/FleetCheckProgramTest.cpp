// SPDX-License-Identifier: MIT
// The built sensornet-check --keep-going on fleet captures of the built sensornet-feed: the
// figures and exit status of a capture as made and doctored, the JSON summary read back by a
// second parser, and the usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(getpid());
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

Outcome run(std::vector<std::string> argv) {
  Process p(argv, "");
  Outcome r;
  r.status = p.waitFor(60s);
  r.out = p.out;
  r.err = p.err;
  return r;
}

// The lines the built feed writes for a fleet of nodes 1-4, 25 data sets each, at a rate.
const std::vector<std::string>& feedLines() {
  static const std::vector<std::string> lines = [] {
    const Outcome r = run({SENSORNET_FEED_BINARY, "--nodes", "4", "--count", "25", "--rate",
                           "20000", "--seed", "4000", "--format", "jsonl"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < r.out.size()) {
      const std::size_t nl = r.out.find('\n', at);
      out.push_back(r.out.substr(at, nl - at + 1));
      at = nl + 1;
    }
    return out;
  }();
  return lines;
}

Outcome check(const std::vector<std::string>& lines, std::vector<std::string> options) {
  const std::string path = tempPath("sensornet-fleet-capture");
  {
    std::ofstream file(path, std::ios::binary);
    for (const std::string& line : lines) file << line;
  }
  options.insert(options.begin(), SENSORNET_CHECK_BINARY);
  options.push_back(path);
  Outcome r = run(options);
  std::remove(path.c_str());
  return r;
}

const std::vector<std::string> kFleet = {"--format", "jsonl",  "--keep-going", "--nodes",
                                         "4",        "--rate", "20000",        "--json"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FleetCheckProgramTest, JsonSummaryOfTheBuiltFeedsFleet) {
  ASSERT_EQ(feedLines().size(), 100U);
  const Outcome r = check(feedLines(), with(kFleet, {"--count", "25", "--threads", "2"}));
  ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  const Json j = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "nodes", "received", "verified", "missing", "duplicates", "out_of_order",
                      "corrupt", "notifications", "latency_ms", "seconds", "rate", "retained",
                      "stale", "misrouted", "not_replayed", "seed"}));
  EXPECT_EQ(j["nodes"], 4);
  // No --seed: the summary names the one it took from the first record.
  EXPECT_EQ(j["seed"], 4000);
  EXPECT_EQ(j["received"], 100);
  EXPECT_EQ(j["verified"], 100);
  EXPECT_EQ(j["missing"], 0);
  EXPECT_EQ(j["corrupt"], 0);
  // Offline, the time a line is read says nothing of its latency.
  EXPECT_TRUE(j["latency_ms"].is_null());
  EXPECT_GE(j["seconds"].get<double>(), 0);
}

// The figures and exit status of doctored copies, with and without --count and --strict.
TEST(FleetCheckProgramTest, DoctoredCapturesGiveTheirFiguresAndExitStatus) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    void (*doctor)(Lines&);
    std::vector<std::string> options;
    std::uint64_t received, verified, missing, duplicates, outOfOrder, corrupt;
    int exit;
  };
  const Case cases[] = {
      {"as made", [](Lines&) {}, {"--count", "25"}, 100, 100, 0, 0, 0, 0, 0},
      {"the last round lost, with --count",
       [](Lines& l) { l.resize(96); },
       {"--count", "25"},
       96,
       96,
       4,
       0,
       0,
       0,
       1},
      {"the last round lost, no count", [](Lines& l) { l.resize(96); }, {}, 96, 96, 0, 0, 0, 0, 0},
      {"a line dropped", [](Lines& l) { l.erase(l.begin() + 50); }, {}, 99, 99, 1, 0, 0, 0, 1},
      {"a line duplicated", [](Lines& l) { l.push_back(l[10]); }, {}, 101, 101, 0, 1, 0, 0, 0},
      {"a line duplicated, strict",
       [](Lines& l) { l.push_back(l[10]); },
       {"--strict"},
       101,
       101,
       0,
       1,
       0,
       0,
       1},
      // Lines 40 and 44 are node 1's seq 10 and 11.
      {"two lines swapped", [](Lines& l) { std::swap(l[40], l[44]); }, {}, 100, 100, 0, 0, 1, 0, 0},
      {"two lines swapped, strict",
       [](Lines& l) { std::swap(l[40], l[44]); },
       {"--strict"},
       100,
       100,
       0,
       0,
       1,
       0,
       1},
      {"a byte changed",
       [](Lines& l) { l[7][300] = l[7][300] == '1' ? '2' : '1'; },
       {},
       100,
       99,
       0,
       0,
       0,
       1,
       1},
      // Nothing received proves nothing, even where no count says what should have come.
      {"an empty capture", [](Lines& l) { l.clear(); }, {}, 0, 0, 0, 0, 0, 0, 1},
      {"an empty capture, with --count",
       [](Lines& l) { l.clear(); },
       {"--count", "25"},
       0,
       0,
       100,
       0,
       0,
       0,
       1},
      {"a cut last line",
       [](Lines& l) { l.back().resize(l.back().size() / 2); },
       {},
       100,
       99,
       0,
       0,
       0,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = feedLines();
    c.doctor(lines);
    const Outcome r = check(lines, with(kFleet, c.options));
    EXPECT_EQ(r.exitCode(), c.exit) << r.out << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["received"], c.received);
    EXPECT_EQ(j["verified"], c.verified);
    EXPECT_EQ(j["missing"], c.missing);
    EXPECT_EQ(j["duplicates"], c.duplicates);
    EXPECT_EQ(j["out_of_order"], c.outOfOrder);
    EXPECT_EQ(j["corrupt"], c.corrupt);
  }
}

// The text summary names the lost seqs and the first corrupt record's line.
TEST(FleetCheckProgramTest, TextSummaryNamesLossesAndTheFirstDifference) {
  std::vector<std::string> lines = feedLines();
  lines[21][400] = lines[21][400] == '1' ? '2' : '1';  // node 2 seq 5, line 22
  lines.erase(lines.begin() + 61);                     // node 2 seq 15
  const Outcome r = check(lines, {"--format", "jsonl", "--keep-going", "--nodes", "1-4", "--rate",
                                  "20000", "--count", "25"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out.rfind("failed: 99 records from 4 nodes, 98 verified, 1 missing, ", 0), 0U)
      << r.out;
  EXPECT_NE(r.out.find("\nnode N2 lost 1: seq 15\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfirst corrupt record: line 22: N2 seq 5: expected \""), std::string::npos)
      << r.out;
}

// A capture interleaved as a subscriber receives it gives the same figures as the feed's order.
TEST(FleetCheckProgramTest, InterleavedInArrivalOrderGivesTheSameFigures) {
  std::vector<std::string> lines = feedLines();
  // Node 4's records a round later than the feed wrote them, node 1's a round earlier: each
  // node's records stay in order.
  std::vector<std::string> moved;
  for (std::size_t round = 0; round < 25; ++round) {
    for (std::size_t k : {0U, 1U, 2U}) moved.push_back(lines[4 * round + k]);
    if (round > 0) moved.push_back(lines[4 * (round - 1) + 3]);
  }
  moved.push_back(lines[99]);
  const Outcome a = check(lines, with(kFleet, {"--count", "25"}));
  const Outcome b = check(moved, with(kFleet, {"--count", "25"}));
  ASSERT_EQ(a.exitCode(), 0);
  ASSERT_EQ(b.exitCode(), 0) << b.out;
  Json ja = Json::parse(a.out), jb = Json::parse(b.out);
  for (Json* j : {&ja, &jb}) {
    j->erase("seconds");
    j->erase("rate");
  }
  EXPECT_EQ(ja, jb);
}

// Every usage error: exit 2, nothing on standard output, the reason on standard error.
TEST(FleetCheckProgramTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--keep-going"}, "--keep-going takes --format jsonl"},
      {{"--format", "jsonl", "--nodes", "4"}, "--nodes needs --keep-going"},
      {{"--format", "jsonl", "--count", "4"}, "--count needs --keep-going"},
      {{"--format", "jsonl", "--rate", "4"}, "--rate needs --keep-going"},
      {{"--format", "jsonl", "--strict"}, "--strict needs --keep-going"},
      {{"--format", "jsonl", "--threads", "2"}, "--threads needs --keep-going"},
      {{"--format", "jsonl", "--json"}, "--json needs --keep-going"},
      {{"--format", "jsonl", "--progress"}, "--progress needs --keep-going"},
      {{"--format", "jsonl", "--notifications"}, "--notifications needs --keep-going"},
      {{"--format", "jsonl", "--keep-going", "--search-back", "5"}, "--search-back has no use"},
      {{"--format", "jsonl", "--keep-going", "--nodes", "0"}, "--nodes: '0' is not N"},
      {{"--format", "jsonl", "--keep-going", "--nodes", "5-4"}, "--nodes: '5-4' is not N"},
      {{"--format", "jsonl", "--keep-going", "--nodes", "1000001"}, "--nodes: '1000001'"},
      {{"--format", "jsonl", "--keep-going", "--count", "-1"}, "--count: '-1' is not a whole"},
      {{"--format", "jsonl", "--keep-going", "--rate", "5", "--period", "10"},
       "--rate and --period both set the pace"},
      {{"--format", "jsonl", "--keep-going", "--rate", "0"}, "--rate: '0' is not a decimal"},
      {{"--format", "jsonl", "--keep-going", "--rate", "1e3"}, "--rate: '1e3' is not"},
      {{"--format", "jsonl", "--keep-going", "--rate", "0.00001"}, "--rate: '0.00001' is not"},
      {{"--format", "jsonl", "--keep-going", "--threads", "257"},
       "--threads: '257' is not a whole number from 0 to 256"},
      {{"--format", "jsonl", "--report", "r.html"}, "--report needs --keep-going"},
      {{"--format", "jsonl", "--keep-going", "--report", ""}, "--report: the file's name is empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SENSORNET_CHECK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("/dev/null");
    const Outcome r = run(argv);
    SCOPED_TRACE(argv[1] + " " + argv[argv.size() - 2]);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string("sensornet-check: error: ") + c.reason, 0), 0U) << r.err;
  }
}

// With --progress the lines come on standard error, the summary still alone on standard output.
TEST(FleetCheckProgramTest, ProgressGoesToStandardError) {
  const Outcome r = check(feedLines(), with(kFleet, {"--progress"}));
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_NE(r.err.find("sensornet-check: progress: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 100 received, 0 missing so far, 0 duplicates, 0 out of order, 0 corrupt"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Json::accept(r.out)) << r.out;
}

}  // namespace
