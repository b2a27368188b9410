// SPDX-License-Identifier: MIT
// The built sensornet-check --keep-going --result and --merge on shard captures of the built
// sensornet-feed: the merged summary against one check of the whole fleet, key by key, read by a
// second parser; the refusals of results that cannot be merged; thresholds on a merge.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The raw wait status and both captured streams of one run; exitCode gives -1 unless the process
// exited normally, so a run ended by a signal fails every test that expects 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Starts the program with the given input, waits up to 60 seconds, and copies the status and both
// outputs into one value for the test to compare.
Outcome run(const std::vector<std::string>& argv, const std::string& input = "") {
  Process p(argv, input);
  Outcome r;
  r.status = p.waitFor(60s);
  r.out = p.out;
  r.err = p.err;
  return r;
}

// Each name carries the process id, so two runs of the suite at once do not share files; for
// example "low.json" in process 4242 becomes TempDir + "result-program-4242-low.json".
std::string path(const std::string& name) {
  return ::testing::TempDir() + "result-program-" + std::to_string(::getpid()) + "-" + name;
}

// Binary mode writes the text with no line-end translation; the temporary stream is flushed and
// closed at the end of the statement, before any program reads the file.
void write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A last line with no newline is still kept, and a trailing newline adds no empty line, so a feed
// of 800 records gives exactly 800 entries.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The records of nodes FIRST-LAST of one fleet (seed 7: node j's seed 7 + j - 1), 8 each.
std::vector<std::string> shard(const std::string& nodes) {
  // Period 0 keeps the feed from waiting between records; the seed and the count of 8 must match
  // what keepGoing and the merge later check, so "1-100" yields 800 lines.
  const Outcome r = run({SENSORNET_FEED_BINARY, "--seed", "7", "--nodes", nodes, "--count", "8",
                         "--period", "0", "--format", "jsonl"});
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  return linesOf(r.out);
}

// The node field is taken as text, so lines of one node compare equal whatever its form.
std::string nodeOf(const std::string& line) { return Json::parse(line)["node"]; }

// Faults of every kind a path does: a line deleted, one repeated later, two records of one node
// swapped, one record's body changed and one cut short.
std::string doctored(std::vector<std::string> lines, std::size_t at) {
  // Offsets are relative to at, so two shards doctored at different offsets carry their faults at
  // different places; the erased line is the one missing record.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  // A copy of a later line is inserted 300 lines on, making one duplicate.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 300), lines[at + 11]);
  // Looks forward for the next line of the node at at + 20; swapping the two puts that node's
  // later record first, one record out of order.
  std::size_t other = at + 21;
  while (nodeOf(lines[other]) != nodeOf(lines[at + 20])) ++other;
  std::swap(lines[at + 20], lines[other]);
  std::string& body = lines[at + 500];
  // The third character from the end always changes: a '4' becomes '5' and anything else becomes
  // '4', so this record is corrupt.
  body[body.size() - 3] = body[body.size() - 3] == '4' ? '5' : '4';
  // Halving the line cuts the record short; the whole-fleet test expects it counted as corrupt,
  // not missing, so each shard has two corrupt records.
  lines[at + 700].resize(lines[at + 700].size() / 2);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The capture check of a shard with options matching shard(); callers append more options after
// the capture path, so the program takes options after its positional argument.
std::vector<std::string> keepGoing(const std::string& nodes, const std::string& capture) {
  return {SENSORNET_CHECK_BINARY,
          "--format",
          "jsonl",
          "--keep-going",
          "--nodes",
          nodes,
          "--count",
          "8",
          "--json",
          capture};
}

class ShardMergeTest : public ::testing::Test {
 protected:
  // Each shard's 800 records are doctored at a different offset and checked with --result; both
  // checks must exit 1 because each shard holds faults, and the high shard uses 3 threads so the
  // merge also joins results made with different thread counts.
  void SetUp() override {
    write(low_, doctored(shard("1-100"), 3));
    write(high_, doctored(shard("101-200"), 40));
    std::vector<std::string> a = keepGoing("1-100", low_);
    a.insert(a.end(), {"--result", lowResult_});
    std::vector<std::string> b = keepGoing("101-200", high_);
    b.insert(b.end(), {"--result", highResult_, "--threads", "3"});
    for (const auto& argv : {a, b}) {
      const Outcome r = run(argv);
      // A fatal failure here keeps the test body from running on result files that were not
      // written.
      ASSERT_EQ(r.exitCode(), 1) << r.err << r.out;
    }
  }
  // Removing a file that was never written only returns an error, which is ignored.
  void TearDown() override {
    for (const std::string& f : {low_, high_, lowResult_, highResult_}) std::remove(f.c_str());
  }
  const std::string low_ = path("low.jsonl");
  const std::string high_ = path("high.jsonl");
  const std::string lowResult_ = path("low.json");
  const std::string highResult_ = path("high.json");
};

// The merged summary must match, key by key, one check of both captures joined, which the second
// parser reads as plain JSON.
TEST_F(ShardMergeTest, MergedEqualsOneCheckOfTheWholeFleetKeyByKey) {
  // The high shard first: the merge orders the shards by node.
  const Outcome merged =
      run({SENSORNET_CHECK_BINARY, "--merge", highResult_, lowResult_, "--json"});
  // Low before high, so the joined capture lists nodes in order.
  std::ifstream a(low_), b(high_);
  const std::string both = path("both.jsonl");
  // The streams are copied and the output closed at the end of the statement, before the whole
  // check reads it.
  std::ofstream(both) << a.rdbuf() << b.rdbuf();
  // Two threads, unlike either shard, so thread count cannot account for any agreement.
  const Outcome whole = run({SENSORNET_CHECK_BINARY, "--format", "jsonl", "--keep-going", "--nodes",
                             "1-200", "--count", "8", "--json", "--threads", "2", both});
  std::remove(both.c_str());
  EXPECT_EQ(merged.exitCode(), 1) << merged.err;
  EXPECT_EQ(whole.exitCode(), 1) << whole.err;
  const Json m = Json::parse(merged.out);
  const Json w = Json::parse(whole.out);
  // Equal sizes and every key of w present in m mean both summaries have the same keys.
  ASSERT_EQ(m.size(), w.size()) << merged.out << "\n" << whole.out;
  for (const auto& [key, value] : w.items()) {
    ASSERT_TRUE(m.contains(key)) << key;
    if (key == "seconds" || key == "rate") continue;  // of two runs, not of the records
    EXPECT_EQ(m[key], value) << key;
  }
  // The faults of both shards, each seen.
  EXPECT_EQ(w["missing"], 2);
  EXPECT_EQ(w["duplicates"], 2);
  EXPECT_EQ(w["out_of_order"], 2);
  EXPECT_EQ(w["corrupt"], 4);
  EXPECT_EQ(w["nodes"], 200);
}

TEST_F(ShardMergeTest, ThresholdsJudgeTheMerge) {
  const auto merge = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = {SENSORNET_CHECK_BINARY, "--merge", lowResult_, highResult_};
    argv.insert(argv.end(), more.begin(), more.end());
    return run(argv);
  };
  // The corrupt records fail it whatever loss is allowed.
  Outcome r = merge({"--max-missing", "2"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_NE(r.out.find("thresholds: all kept\n"), std::string::npos) << r.out;
  // One allowed against two lost gives exactly one breach, with its message.
  r = merge({"--max-missing", "1", "--json"});
  EXPECT_EQ(r.exitCode(), 1);
  const Json j = Json::parse(r.out);
  ASSERT_EQ(j["breached"].size(), 1U) << r.out;
  EXPECT_EQ(j["breached"][0], "--max-missing 1: 2 records missing");
  // Offline shards have no latency to hold to a limit.
  r = merge({"--max-p99", "1000"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_NE(r.out.find("threshold breached: --max-p99 1000 ms: no latency measured\n"),
            std::string::npos)
      << r.out;
  // A value that is no number is a usage error, status 2, naming the option.
  r = merge({"--max-p99", "fast"});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find("--max-p99"), std::string::npos) << r.err;
}

TEST_F(ShardMergeTest, ResultsThatCannotBeMergedAreRefused) {
  // The same shard twice: its nodes overlap.
  Outcome r = run({SENSORNET_CHECK_BINARY, "--merge", lowResult_, lowResult_});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find("overlap"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;

  // Another count.
  const std::string other = path("other.json");
  // Nodes 201-300 do not overlap the low shard, so the count of 21 is the only disagreement; the
  // capture used is low_, and this run's status is not checked, only the result file it writes.
  std::vector<std::string> argv = {SENSORNET_CHECK_BINARY,
                                   "--format",
                                   "jsonl",
                                   "--keep-going",
                                   "--nodes",
                                   "201-300",
                                   "--count",
                                   "21",
                                   "--result",
                                   other};
  argv.push_back(low_);
  r = run(argv);
  r = run({SENSORNET_CHECK_BINARY, "--merge", lowResult_, other});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find("count"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(other), std::string::npos) << r.err;

  // A damaged file: cut short, and one byte changed.
  std::ifstream in(highResult_);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Half the bytes are not JSON at all.
  write(other, bytes.substr(0, bytes.size() / 2));
  r = run({SENSORNET_CHECK_BINARY, "--merge", lowResult_, other});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find(other + ": not a result's JSON"), std::string::npos) << r.err;
  std::string changed = bytes;
  // Replaces the first "duplicates":1, exactly 14 characters, with 0; the high shard has one
  // duplicate, so the count no longer agrees with the per-second series.
  changed.replace(changed.find("\"duplicates\":1"), 14, "\"duplicates\":0");
  write(other, changed);
  r = run({SENSORNET_CHECK_BINARY, "--merge", lowResult_, other});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find(other + ": the seconds do not sum"), std::string::npos) << r.err;
  std::remove(other.c_str());

  // A result that does not exist is refused with the system's message.
  r = run({SENSORNET_CHECK_BINARY, "--merge", lowResult_, path("none.json")});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST(ResultProgramTest, AShardThatReceivedNothingFailsTheMerge) {
  // A whole shard of nodes 1-2, and a checker of nodes 3-4 that read nothing.
  const std::string whole = path("whole.jsonl");
  const std::string empty = path("empty.jsonl");
  std::string text;
  // Two nodes of eight records each, 16 lines in all.
  for (const std::string& line : shard("1-2")) text += line + "\n";
  write(whole, text);
  write(empty, "");
  const std::string wholeResult = path("whole.json");
  const std::string emptyResult = path("empty.json");
  for (const auto& [nodes, capture, result, exit] :
       {std::tuple{"1-2", whole, wholeResult, 0}, std::tuple{"3-4", empty, emptyResult, 1}}) {
    const Outcome r = run({SENSORNET_CHECK_BINARY, "--format", "jsonl", "--keep-going", "--nodes",
                           nodes, "--count", "8", "--result", result, capture});
    EXPECT_EQ(r.exitCode(), exit) << r.err;
  }
  // Its loss allowed, the shard still proves nothing of its nodes.
  Outcome r =
      run({SENSORNET_CHECK_BINARY, "--merge", wholeResult, emptyResult, "--max-missing", "100%"});
  EXPECT_EQ(r.exitCode(), 1) << r.out;
  EXPECT_NE(r.err.find("error: --merge: " + emptyResult + " received no record"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.starts_with("failed: 16 records from 4 nodes")) << r.out;
  // One result merges alone, and passes since its shard was whole.
  r = run({SENSORNET_CHECK_BINARY, "--merge", wholeResult});
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  for (const std::string& f : {whole, empty, wholeResult, emptyResult}) std::remove(f.c_str());
}

TEST(ResultProgramTest, AResultThatCannotBeWrittenIsAnErrorNamingIt) {
  const std::string capture = path("one.jsonl");
  std::string text;
  for (const std::string& line : shard("1-2")) text += line + "\n";
  write(capture, text);
  // The directory is never created, so the write must fail.
  const std::string result = path("no-such-dir") + "/result.json";
  const Outcome r = run({SENSORNET_CHECK_BINARY, "--format", "jsonl", "--keep-going", "--nodes",
                         "1-2", "--count", "8", "--result", result, capture});
  // The check itself passes, as the ok line shows, yet an unwritten result makes the status 2.
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_NE(r.err.find("writing " + result + ": No such file"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("ok: 16 records")) << r.out;
  std::remove(capture.c_str());
}

// A report is made before anything is read: a path that cannot be written ends the check, of a
// capture or of a merge, at once with status 2 and nothing on standard output.
TEST(ResultProgramTest, AReportThatCannotBeMadeEndsTheCheckBeforeItStarts) {
  const std::string capture = path("for-report.jsonl");
  std::string text;
  for (const std::string& line : shard("1-2")) text += line + "\n";
  write(capture, text);
  const std::string report = path("no-such-dir") + "/report.html";
  // The merge is given a capture, not a result, so status 2 must come from the report path before
  // any input is read.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {SENSORNET_CHECK_BINARY, "--format", "jsonl", "--keep-going", "--nodes", "1-2",
            "--count", "8", "--report", report, capture},
           {SENSORNET_CHECK_BINARY, "--merge", capture, "--report", report}}) {
    const Outcome r = run(argv);
    EXPECT_EQ(r.exitCode(), 2) << r.err;
    EXPECT_NE(r.err.find("cannot write the report " + report + ": No such file"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::remove(capture.c_str());
}

TEST(ResultProgramTest, UsageErrors) {
  // A result and a threshold with neither --format nor --keep-going, capture options given with
  // --merge, --merge with no file, and malformed threshold values: each must end with status 2 and
  // a hint.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"--result", "x.json", "-"},
           {"--max-missing", "1", "-"},
           {"--merge", "a.json", "--nodes", "1-3"},
           {"--merge", "a.json", "--keep-going"},
           {"--merge", "a.json", "--format", "jsonl", "capture"},
           {"--merge"},
           {"--format", "jsonl", "--keep-going", "--max-missing", "5%%"},
           {"--format", "jsonl", "--keep-going", "--min-rate", "-1"}}) {
    std::vector<std::string> full = {SENSORNET_CHECK_BINARY};
    full.insert(full.end(), argv.begin(), argv.end());
    const Outcome r = run(full);
    // The first argument identifies which case failed.
    EXPECT_EQ(r.exitCode(), 2) << argv[0] << " " << r.err;
    EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
  }
}

}  // namespace
