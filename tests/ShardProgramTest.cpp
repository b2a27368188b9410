// SPDX-License-Identifier: MIT
// The built sensornet-feed and sensornet-check with --shard: the union of four feed shards is the
// unsharded run record for record (virtual clock, so every stamp counts), checker shards of
// another split verify it under exact stamps and merge to ok, the result files carry the shard in
// their names, and a merge of an incomplete, doubled or mixed set of them is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/CaseName.h"
#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

Outcome run(const std::vector<std::string>& argv) {
  Process p(argv, "");
  Outcome r;
  r.status = p.waitFor(60s);
  r.out = p.out;
  r.err = p.err;
  return r;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

bool exists(const std::string& file) { return std::ifstream(file).good(); }

void write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The fleet of every case: ten nodes, so that the parts of four (3, 3, 2, 2) and of two (5, 5)
// do not nest, with a period whose node offsets are whole milliseconds apart (10 ms at 100 ms),
// so that an offset computed over a shard's own nodes shows in the stamps.
struct PaceCase {
  const char* name;
  std::vector<std::string> pace;  // the feed's and the checker's
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> fleetArgs(const PaceCase& c) {
  std::vector<std::string> a{"--seed", "42", "--nodes", "10", "--count", "5", "--clock", "virtual"};
  a.insert(a.end(), c.pace.begin(), c.pace.end());
  return a;
}

std::vector<std::string> feed(const PaceCase& c, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{SENSORNET_FEED_BINARY};
  const auto f = fleetArgs(c);
  argv.insert(argv.end(), f.begin(), f.end());
  argv.insert(argv.end(), {"--format", "jsonl"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> checker(const PaceCase& c, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{SENSORNET_CHECK_BINARY};
  const auto f = fleetArgs(c);
  argv.insert(argv.end(), f.begin(), f.end());
  argv.insert(argv.end(), {"--format", "jsonl", "--keep-going", "--json"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::uint32_t nodeOf(const std::string& line) {
  return static_cast<std::uint32_t>(
      std::stoul(Json::parse(line).at("node").get<std::string>().substr(1)));
}

class ShardProgramTest : public ::testing::TestWithParam<PaceCase> {
 protected:
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  std::string path(const std::string& name) {
    const std::string p =
        ::testing::TempDir() + "shard-program-" + std::to_string(::getpid()) + "-" + name;
    files_.push_back(p);
    return p;
  }
  std::vector<std::string> files_;
};

TEST_P(ShardProgramTest, FourFeedShardsAreTheFleetAndTwoCheckerShardsProveIt) {
  const PaceCase& c = GetParam();
  const Outcome whole = run(feed(c, {}));
  ASSERT_EQ(whole.exitCode(), 0) << whole.err;
  std::vector<std::string> expected = linesOf(whole.out);
  ASSERT_EQ(expected.size(), 50U);

  // The parts of four: nodes 1-3, 4-6, 7-8 and 9-10, each shard writing exactly its own.
  const std::uint32_t firsts[] = {1, 4, 7, 9, 11};
  std::vector<std::string> unionOf;
  for (int k = 0; k < 4; ++k) {
    const Outcome part = run(feed(c, {"--shard", std::to_string(k) + "/4"}));
    ASSERT_EQ(part.exitCode(), 0) << part.err;
    for (const std::string& line : linesOf(part.out)) {
      const std::uint32_t node = nodeOf(line);
      EXPECT_GE(node, firsts[k]) << line;
      EXPECT_LT(node, firsts[k + 1]) << line;
      unionOf.push_back(line);
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(unionOf.begin(), unionOf.end());
  EXPECT_EQ(unionOf, expected);

  // Checker shards of two (nodes 1-5 and 6-10), each given its own nodes' records from the four
  // feed shards: under the virtual clock every stamp must be the node's own to the millisecond.
  const std::string result = path("check.json");
  const std::string named[] = {path("check.0-of-2.json"), path("check.1-of-2.json")};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> own;
    for (const std::string& line : unionOf)
      if ((nodeOf(line) <= 5) == (k == 0)) own.push_back(line);
    const std::string capture = path("capture-" + std::to_string(k) + ".jsonl");
    write(capture, joined(own));
    const Outcome check =
        run(checker(c, {"--shard", std::to_string(k) + "/2", "--result", result, capture}));
    EXPECT_EQ(check.exitCode(), 0) << check.out << check.err;
    const Json s = Json::parse(check.out);
    EXPECT_EQ(s.at("verified"), 25) << check.out;
    EXPECT_EQ(s.at("corrupt"), 0) << check.out;
    EXPECT_TRUE(exists(named[k])) << named[k];
  }
  EXPECT_FALSE(exists(result)) << "a shard's result is written under its own name only";

  const Outcome merged = run({SENSORNET_CHECK_BINARY, "--merge", named[1], named[0], "--json"});
  EXPECT_EQ(merged.exitCode(), 0) << merged.out << merged.err;
  const Json m = Json::parse(merged.out);
  EXPECT_EQ(m.at("verified"), 50);
  EXPECT_EQ(m.at("missing"), 0);
  EXPECT_EQ(m.at("nodes"), 10);

  // Half a fleet says nothing of the other half: refused, naming the part that is not there.
  const Outcome half = run({SENSORNET_CHECK_BINARY, "--merge", named[0]});
  EXPECT_EQ(half.exitCode(), 2) << half.out;
  EXPECT_EQ(half.out, "");
  EXPECT_EQ(half.err,
            "sensornet-check: error: --merge: the shards of the fleet 1-10 lack 1 of 2: 1-of-2; "
            "a merge of part of a fleet would say nothing of the rest\n");
  const Outcome twice = run({SENSORNET_CHECK_BINARY, "--merge", named[0], named[1], named[0]});
  EXPECT_EQ(twice.exitCode(), 2) << twice.out;
  EXPECT_EQ(twice.err, "sensornet-check: error: --merge: " + named[0] + " and " + named[0] +
                           " are both shard 0-of-2 of the fleet 1-10\n");
}

// The control that shows the schedule matters: the second half checked as a fleet of its own
// (--nodes 6-10: offsets, and the period of a rate, over its five nodes) finds the stamps of the
// whole fleet's schedule wrong.
TEST_P(ShardProgramTest, AShardsOwnRangeIsNotTheSchedule) {
  const PaceCase& c = GetParam();
  const Outcome part = run(feed(c, {"--shard", "1/2"}));
  ASSERT_EQ(part.exitCode(), 0) << part.err;
  std::vector<std::string> argv{SENSORNET_CHECK_BINARY,
                                "--seed",
                                "42",
                                "--nodes",
                                "6-10",
                                "--count",
                                "5",
                                "--clock",
                                "virtual",
                                "--format",
                                "jsonl",
                                "--keep-going",
                                "--json"};
  argv.insert(argv.end(), c.pace.begin(), c.pace.end());
  const std::string capture = path("capture.jsonl");
  write(capture, part.out);
  argv.push_back(capture);
  const Outcome alone = run(argv);
  EXPECT_EQ(alone.exitCode(), 1) << alone.out;
  EXPECT_GT(Json::parse(alone.out).at("corrupt").get<int>(), 0) << alone.out;
}

// The reports of a split, made by processes that all run the same arguments, carry the shard in
// their names as the results do (two pods writing one shared path would keep only the last), and
// their settings name the part, not only its nodes.
TEST_P(ShardProgramTest, ReportsOfAShardAreNamedAndTitledByIt) {
  const PaceCase& c = GetParam();
  const std::string feedReport = path("feed.html");
  const std::string feedNamed = path("feed.1-of-4.html");
  const Outcome part = run(feed(c, {"--shard", "1/4", "--report", feedReport}));
  ASSERT_EQ(part.exitCode(), 0) << part.err;
  EXPECT_FALSE(exists(feedReport));
  ASSERT_TRUE(exists(feedNamed)) << feedNamed;
  std::stringstream feedHtml;
  feedHtml << std::ifstream(feedNamed).rdbuf();
  EXPECT_NE(feedHtml.str().find("1-of-4 of the fleet 1-10"), std::string::npos);

  const Outcome whole = run(feed(c, {}));
  ASSERT_EQ(whole.exitCode(), 0) << whole.err;
  const std::string capture = path("capture.jsonl");
  write(capture, whole.out);
  const std::string checkReport = path("check.html");
  const std::string checkNamed = path("check.1-of-3.html");
  const Outcome check = run(checker(c, {"--shard", "1/3", "--report", checkReport, capture}));
  EXPECT_EQ(check.exitCode(), 0) << check.out << check.err;
  EXPECT_FALSE(exists(checkReport));
  ASSERT_TRUE(exists(checkNamed)) << checkNamed;
  std::stringstream checkHtml;
  checkHtml << std::ifstream(checkNamed).rdbuf();
  EXPECT_NE(checkHtml.str().find("1-of-3 of the fleet 1-10"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Pace, ShardProgramTest,
    ::testing::Values(PaceCase{"a period", {"--period", "100"}},
                      // 10 nodes at 100 data sets a second: each node's period is 100 ms, as
                      // above, only if the rate is the whole fleet's.
                      PaceCase{"a rate over the whole fleet", {"--rate", "100"}}),
    sensornet::testing::caseName<PaceCase>);

}  // namespace
