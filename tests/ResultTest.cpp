// SPDX-License-Identifier: MIT
// A fleet check's series, result file, merge and thresholds in process: the series against the
// records' own epoch_ms counted by a second parser, the result read back to the same bytes and
// refused when damaged or forged, shards merged against one check of the whole fleet, and the
// verdict of each QoS contract and threshold from hand-made summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/InputReader.h"
#include "check/LatencyHistogram.h"
#include "check/Merge.h"
#include "check/ResultFile.h"
#include "check/RunSeriesCollector.h"
#include "check/Thresholds.h"
#include "feed/FeedOptions.h"
#include "testing/CaseName.h"
#include "testing/FeedRun.h"

namespace {

using sensornet::check::FleetCheckSettings;
using sensornet::check::FleetSummary;
using sensornet::check::LatencyHistogram;
using sensornet::check::NamedResult;
using sensornet::check::ShardResult;
using Json = nlohmann::json;

// Nodes 3 to 8, six nodes of 30 records each, 180 records in all; settings() must use the same
// count and node range as the feed.
constexpr std::uint32_t kSeed = 900;
constexpr std::uint32_t kFirst = 3;
constexpr std::uint32_t kLast = 8;
constexpr std::uint64_t kCount = 30;

// A fleet of six nodes under the real clock, 10 ms apart: its records span a second or more.
const std::vector<std::string>& records() {
  // Built once and shared by every test, since under the real clock the feed takes real time to
  // run.
  static const std::vector<std::string> lines = [] {
    sensornet::feed::FeedOptions o;
    o.firstNode = kFirst;
    o.lastNode = kLast;
    o.count = kCount;
    o.clock = sensornet::fleet::Clock::kReal;
    // The check's periodUs of 40000 must match this period in milliseconds.
    o.periodMs = 40;
    o.format = sensornet::feed::Format::kJsonLines;
    std::vector<std::string> out;
    std::istringstream in(sensornet::testing::runFeedToText(o, kSeed));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  return lines;
}

// Matches the feed: same count, clock and period, in microseconds; only the node range and thread
// count vary per test.
FleetCheckSettings settings(std::uint32_t first, std::uint32_t last, unsigned threads = 2) {
  FleetCheckSettings s;
  s.firstNode = first;
  s.lastNode = last;
  s.count = kCount;
  s.clock = sensornet::fleet::Clock::kReal;
  s.periodUs = 40000;
  s.threads = threads;
  return s;
}

// Each line gets its newline back so the reader sees the capture as the feed wrote it; only the
// summary of the check is returned.
FleetSummary check(const std::vector<std::string>& lines, const FleetCheckSettings& s) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  sensornet::check::InputReader in(text, 4096);
  return sensornet::check::checkFleetCapture(in, s).summary;
}

std::uint32_t nodeOf(const std::string& line) {
  // Drops the node field's first character and reads the rest as the number, which is compared
  // with the node ranges.
  return std::stoul(Json::parse(line)["node"].get<std::string>().substr(1));
}
std::int64_t secondOf(const std::string& line) {
  // Integer division gives the Unix second of a non-negative stamp, e.g. 1800000000123 ms is
  // second 1800000000.
  return Json::parse(line)["epoch_ms"].get<std::int64_t>() / 1000;
}

// The capture with one of each fault: a record deleted, one repeated, one node's two records
// swapped, one record's body changed (its start, and so its stamp, kept).
struct Doctored {
  std::vector<std::string> lines;
  // The duplicated, late and damaged lines are kept so a test can find the second each was counted
  // in.
  std::string duplicate, late, damaged;
};
Doctored doctored(const std::vector<std::string>& from, std::size_t at) {
  Doctored d;
  d.lines = from;
  // After the erase, offsets from at refer to the shortened list; the erased record is the one
  // missing.
  d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(at));
  // The copy is taken before the insert, so it stays the record's own text.
  d.duplicate = d.lines[at + 7];
  d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(at + 40), d.duplicate);
  // The next record of the same node comes before this one.
  const std::size_t first = at + 60;
  std::size_t second = first + 1;
  while (nodeOf(d.lines[second]) != nodeOf(d.lines[first])) ++second;
  std::swap(d.lines[first], d.lines[second]);
  // After the swap, the earlier record sits behind its successor; it is the one the series test
  // expects counted out of order.
  d.late = d.lines[second];
  std::string& body = d.lines[at + 90];
  // Toggles the fourth character from the end between '1' and '2'; the start, and so epoch_ms, is
  // kept, so the corrupt record's second is still known.
  body[body.size() - 4] = body[body.size() - 4] == '1' ? '2' : '1';
  d.damaged = body;
  return d;
}

// --- The series ---

TEST(RunSeriesTest, EachRecordCountsInItsStampsSecondForAnyThreads) {
  const Doctored d = doctored(records(), 5);
  // The truth from the records' own epoch_ms, read by a second parser.
  std::map<std::int64_t, std::uint64_t> received;
  // Per-second counts from the records' own stamps, the truth the series must match.
  for (const std::string& line : d.lines) ++received[secondOf(line)];
  // With one second only, a record counted in the wrong second would not show.
  ASSERT_GE(received.size(), 2U) << "the run should span seconds";

  std::string first;
  // The series and the result must not depend on how many threads split the nodes.
  for (const unsigned threads : {1U, 2U, 5U}) {
    FleetSummary s = check(d.lines, settings(kFirst, kLast, threads));
    ASSERT_EQ(s.duplicates, 1U);
    ASSERT_EQ(s.outOfOrder, 1U);
    ASSERT_EQ(s.corrupt, 1U);
    ASSERT_EQ(s.missing, 1U);
    std::map<std::int64_t, std::uint64_t> got;
    for (const auto& second : s.series.seconds) {
      got[second.unixSecond] = second.received;
      EXPECT_EQ(second.duplicates, second.unixSecond == secondOf(d.duplicate) ? 1U : 0U);
      EXPECT_EQ(second.outOfOrder, second.unixSecond == secondOf(d.late) ? 1U : 0U);
      EXPECT_EQ(second.corrupt, second.unixSecond == secondOf(d.damaged) ? 1U : 0U);
    }
    EXPECT_EQ(got, received) << threads;
    // The gap stays open to the end: the last second's missing so far is the loss.
    EXPECT_EQ(s.series.seconds.back().missingSoFar, 1U);
    EXPECT_TRUE(s.series.latency.buckets.empty());  // offline: no latency

    // Wall-clock seconds differ from run to run; zeroed, the result JSON must be byte-identical
    // for 1, 2 and 5 threads.
    s.seconds = 0;
    const std::string json = sensornet::check::resultJson(
        sensornet::check::shardResult(settings(kFirst, kLast), s, std::nullopt));
    // The first thread count's JSON is the reference for the others.
    if (first.empty()) first = json;
    EXPECT_EQ(json, first) << threads << " threads";
  }
}

// --- The result file ---

ShardResult resultOf(const std::vector<std::string>& lines, std::uint32_t first,
                     std::uint32_t last) {
  return sensornet::check::shardResult(settings(first, last), check(lines, settings(first, last)),
                                       std::nullopt);
}

// A live shard's result with latency: 1000 records over three seconds.
ShardResult liveResult() {
  // Nodes 1-10, count 100: expected 1000, and the three seconds hold 333, 333 and 334 records.
  ShardResult r;
  r.firstNode = 1;
  r.lastNode = 10;
  r.count = 100;
  r.periodUs = 1000;
  r.qos = 1;
  FleetSummary& s = r.summary;
  s.live = true;
  s.nodes = 10;
  s.received = s.verified = 1000;
  s.expected = 1000;
  s.seed = 5;
  s.seconds = 3.25;
  LatencyHistogram whole;
  for (int k = 0; k < 3; ++k) {
    sensornet::check::RunSecond second;
    second.unixSecond = 1800000000 + k;
    LatencyHistogram h;
    // Values spread quadratically, e.g. i = 0, k = 0 gives 100 and i = 332, k = 1 gives 771669, so
    // quantiles fall in different buckets.
    for (std::uint64_t i = 0; i < (k == 2 ? 334 : 333); ++i) h.add(100 + i * i * 7 + k);
    // Each second keeps a sparse copy of its own histogram; whole collects all three for the
    // fleet's figures.
    second.latency = sensornet::check::internal::sparseOf(h);
    second.received = h.count();
    whole.merge(h);
    s.series.seconds.push_back(second);
  }
  s.series.latency = sensornet::check::internal::sparseOf(whole);
  // The figures come from the whole histogram, not from any one second.
  s.latency = sensornet::check::latencyFigures(s.series.latency);
  return r;
}

// A live result of templated records: its template's digest (of "{}", sha256sum's).
ShardResult templatedResult() {
  // The same live result with a 64-character lowercase hexadecimal digest, which makes it a result
  // of templated records.
  ShardResult r = liveResult();
  r.templateSha256 = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  return r;
}

TEST(ResultFileTest, ReadsBackToTheSameBytes) {
  const Doctored d = doctored(records(), 3);
  // An offline doctored result, a live one and a templated one; each must read back and write
  // again to the same bytes and the same text summary.
  for (const ShardResult& r : {resultOf(d.lines, kFirst, kLast), liveResult(), templatedResult()}) {
    const std::string bytes = sensornet::check::resultJson(r);
    auto read = sensornet::check::readResultJson(bytes);
    ASSERT_TRUE(std::holds_alternative<ShardResult>(read)) << std::get<std::string>(read);
    const ShardResult& back = std::get<ShardResult>(read);
    EXPECT_EQ(sensornet::check::resultJson(back), bytes);
    EXPECT_EQ(sensornet::check::fleetSummaryText(back.summary, false),
              sensornet::check::fleetSummaryText(r.summary, false));
  }
}

TEST(ResultFileTest, LatencyFiguresAreThoseOfTheWholeHistogram) {
  const ShardResult r = liveResult();
  auto read = sensornet::check::readResultJson(sensornet::check::resultJson(r));
  ASSERT_TRUE(std::holds_alternative<ShardResult>(read)) << std::get<std::string>(read);
  LatencyHistogram all;
  // Rebuilds the same values into one histogram; the read figures must be its quantiles in
  // milliseconds, exact because both sides divide the same integer by 1000.
  for (int k = 0; k < 3; ++k)
    for (std::uint64_t i = 0; i < (k == 2 ? 334 : 333); ++i) all.add(100 + i * i * 7 + k);
  const auto& l = *std::get<ShardResult>(read).summary.latency;
  EXPECT_EQ(l.p99, static_cast<double>(all.quantile(0.99)) / 1000);
  EXPECT_EQ(l.p999, static_cast<double>(all.quantile(0.999)) / 1000);
  EXPECT_EQ(l.max, static_cast<double>(all.max()) / 1000);
}

// name names the test case, apply damages the parsed result, and reason must appear in the
// refusal.
struct Damage {
  const char* name;
  void (*apply)(Json&);
  const char* reason;  // a part of the refusal's text
};

class RefusedResultTest : public ::testing::TestWithParam<Damage> {};

// Starts from a valid doctored result each time, so only the applied damage can cause the refusal.
TEST_P(RefusedResultTest, IsRefusedWithItsReason) {
  const Doctored d = doctored(records(), 3);
  Json j = Json::parse(sensornet::check::resultJson(resultOf(d.lines, kFirst, kLast)));
  GetParam().apply(j);
  // The damaged JSON is written again by the parser; a refusal comes back as its text instead of a
  // result.
  auto read = sensornet::check::readResultJson(j.dump());
  ASSERT_TRUE(std::holds_alternative<std::string>(read)) << "accepted";
  EXPECT_NE(std::get<std::string>(read).find(GetParam().reason), std::string::npos)
      << std::get<std::string>(read);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, RefusedResultTest,
    ::testing::Values(
        Damage{"another format", [](Json& j) { j["format"] = "other"; }, "format"},
        Damage{"a later version", [](Json& j) { j["version"] = 4; }, "version 4"},
        // Version 3 is a check of templated records: it names the template's digest.
        Damage{"version 3 without its template", [](Json& j) { j["version"] = 3; }, "template"},
        Damage{"a template in version 1",
               [](Json& j) { j["fleet"]["template"] = std::string(64, 'a'); }, "may not have"},
        Damage{"a template digest too short",
               [](Json& j) {
                 j["version"] = 3;
                 j["fleet"]["template"] = std::string(63, 'a');
               },
               "SHA-256"},
        Damage{"a template digest in capitals",
               [](Json& j) {
                 j["version"] = 3;
                 j["fleet"]["template"] = std::string(64, 'A');
               },
               "SHA-256"},
        Damage{"a template digest not a text",
               [](Json& j) {
                 j["version"] = 3;
                 j["fleet"]["template"] = 1;
               },
               "template"},
        // Version 2 is a shard's result or one of --subscribe-all: it holds what makes it so.
        Damage{"version 2 without its shard or subscriptions", [](Json& j) { j["version"] = 2; },
               "version 2 without a shard or counts per address"},
        Damage{"version 1 with subscriptions",
               [](Json& j) {
                 // The offline result is version 1, which may carry neither a template nor
                 // subscriptions.
                 j["subscriptions"] = {{"copies", 0}, {"addresses", Json::array()}};
               },
               "may not have"},
        Damage{"a key missing", [](Json& j) { j["counts"].erase("stale"); }, "stale"},
        Damage{"a key added", [](Json& j) { j["counts"]["extra"] = 1; }, "may not have"},
        Damage{"a count of the wrong type", [](Json& j) { j["counts"]["missing"] = "1"; },
               "missing"},
        Damage{"a negative count", [](Json& j) { j["counts"]["duplicates"] = -1; }, "whole number"},
        Damage{"corrupt forged to 0 alone",
               [](Json& j) {
                 // With corrupt zeroed alone, one received record counts as neither verified nor
                 // corrupt; raising verified too, in the next case, passes that check but leaves
                 // the per-second series disagreeing.
                 j["counts"]["corrupt"] = 0;
                 j["first"]["corrupt"] = nullptr;
               },
               "neither verified"},
        Damage{"corrupt forged to verified",
               [](Json& j) {
                 j["counts"]["corrupt"] = 0;
                 j["counts"]["verified"] = j["counts"]["verified"].get<int>() + 1;
                 j["first"]["corrupt"] = nullptr;
               },
               "seconds do not sum"},
        Damage{"a loss forged away",
               [](Json& j) {
                 // Even with missing and losses both cleared, the series still carries a missing
                 // so far of 1.
                 j["counts"]["missing"] = 0;
                 j["losses"] = Json::array();
               },
               "missing so far"},
        Damage{"the losses without the missing", [](Json& j) { j["counts"]["missing"] = 2; },
               "losses do not sum"},
        Damage{"a loss outside the range", [](Json& j) { j["losses"][0]["node"] = 99; }, "outside"},
        Damage{"a first corrupt record without corrupt",
               [](Json& j) {
                 j["first"]["stale"] = {{"line", 1}, {"topic", ""}, {"text", "forged"}};
               },
               "first message"},
        Damage{"a node range the counts do not fill", [](Json& j) { j["fleet"]["last_node"] = 9; },
               "nodes in the node range"},
        Damage{"expected not nodes times the count", [](Json& j) { j["counts"]["expected"] = 5; },
               "expected"},
        Damage{"a second repeated", [](Json& j) { j["seconds"].push_back(j["seconds"].back()); },
               "out of order"},
        Damage{"a latency bucket beyond the histogram",
               [](Json& j) {
                 // Index kBuckets is one past the histogram's last bucket.
                 j["latency"] = {{"buckets", {LatencyHistogram::kBuckets, 1}}, {"max_us", 1}};
               },
               "beyond"},
        Damage{"latency offline",
               [](Json& j) {
                 // An offline result may carry no latency, even a well-formed histogram.
                 j["latency"] = {{"buckets", {5, 1}}, {"max_us", 5}};
               },
               "latency histogram"},
        Damage{"an unknown clock", [](Json& j) { j["fleet"]["clock"] = "lunar"; }, "clock"},
        Damage{"a QoS offline", [](Json& j) { j["fleet"]["qos"] = 1; }, "QoS"},
        Damage{"two criteria", [](Json& j) { j["fleet"]["criteria"].erase(2); }, "criteria"},
        Damage{"a criterion not a text", [](Json& j) { j["fleet"]["criteria"][0] = 1; },
               "criteria"},
        Damage{"no subscriber", [](Json& j) { j["fleet"].erase("subscriber"); }, "subscriber"}),
    sensornet::testing::caseName<Damage>);

TEST(ResultFileTest, BytesThatAreNoResultAreRefused) {
  const std::string good = sensornet::check::resultJson(resultOf(records(), kFirst, kLast));
  for (const std::string& bytes :
       {std::string(), std::string("null"), std::string("[]"), good.substr(0, good.size() / 2),
        good + "x", std::string(good).replace(good.find("\"counts\""), 8, "\"c\0unts\"")}) {
    auto read = sensornet::check::readResultJson(bytes);
    EXPECT_TRUE(std::holds_alternative<std::string>(read)) << bytes.substr(0, 80);
  }
}

TEST(ResultFileTest, WrittenWholeOrNotAtAll) {
  const std::string dir = ::testing::TempDir() + "result-test-" + std::to_string(::getpid());
  const std::string path = dir + "/no/such/dir/result.json";
  const auto error = sensornet::check::writeResultFile(path, liveResult());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(path), std::string::npos) << *error;
  EXPECT_NE(error->find("No such file"), std::string::npos) << *error;

  const std::string file = ::testing::TempDir() + "result-test-" + std::to_string(::getpid());
  ASSERT_FALSE(sensornet::check::writeResultFile(file, liveResult()).has_value());
  auto read = sensornet::check::readResultFile(file);
  ASSERT_TRUE(std::holds_alternative<ShardResult>(read)) << std::get<std::string>(read);
  EXPECT_EQ(sensornet::check::resultJson(std::get<ShardResult>(read)),
            sensornet::check::resultJson(liveResult()));
  std::remove(file.c_str());
}

// --- The merge ---

// The capture split by node: nodes kFirst to `cut` and the rest, each shard checked on its own.
TEST(MergeTest, ShardsMergeToTheCheckOfTheWholeFleet) {
  const Doctored d = doctored(records(), 11);
  const std::uint32_t cut = 5;
  std::vector<std::string> low, high;
  for (const std::string& line : d.lines) (nodeOf(line) <= cut ? low : high).push_back(line);
  // The high shard first on the command line: the merge orders them by node.
  auto merged = sensornet::check::mergeResults({NamedResult{"high", resultOf(high, cut + 1, kLast)},
                                                NamedResult{"low", resultOf(low, kFirst, cut)}});
  ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(merged))
      << std::get<std::string>(merged);
  FleetSummary m = std::get<sensornet::check::Merged>(merged).summary;
  // One check of the shards' lines one after the other, as `cat low high` gives them.
  std::vector<std::string> whole = low;
  whole.insert(whole.end(), high.begin(), high.end());
  FleetSummary w = check(whole, settings(kFirst, kLast));
  // Wall-clock seconds differ between the runs and are left out of the comparison.
  m.seconds = w.seconds = 0;
  EXPECT_EQ(sensornet::check::fleetSummaryJson(m), sensornet::check::fleetSummaryJson(w));
  // The text too, but for where the first corrupt record was: a line of its own shard's capture.
  const auto withoutLines = [](const FleetSummary& s) {
    FleetSummary t = s;
    // A shard's first corrupt line is counted in its own capture, not the joined one, so the line
    // is zeroed on both sides and the text compared separately.
    if (t.firstCorrupt) t.firstCorrupt->origin.line = 0;
    return sensornet::check::fleetSummaryText(t, false);
  };
  EXPECT_EQ(withoutLines(m), withoutLines(w));
  ASSERT_TRUE(m.firstCorrupt.has_value());
  EXPECT_EQ(m.firstCorrupt->text, w.firstCorrupt->text);
  EXPECT_EQ(m.expected, w.expected);
  ASSERT_EQ(m.series.seconds.size(), w.series.seconds.size());
  for (std::size_t k = 0; k < w.series.seconds.size(); ++k) {
    const auto& a = m.series.seconds[k];
    const auto& b = w.series.seconds[k];
    EXPECT_EQ(a.unixSecond, b.unixSecond);
    EXPECT_EQ(a.received, b.received);
    EXPECT_EQ(a.duplicates, b.duplicates);
    EXPECT_EQ(a.outOfOrder, b.outOfOrder);
    EXPECT_EQ(a.corrupt, b.corrupt);
    EXPECT_EQ(a.missingSoFar, b.missingSoFar);
  }
}

TEST(MergeTest, SeriesAndHistogramsAddUpSecondBySecond) {
  ShardResult a = liveResult();
  ShardResult b = liveResult();
  b.firstNode = 11;
  b.lastNode = 20;
  // b has none of a's first second, one a lacks, and a missing so far of its own.
  b.summary.series.seconds.erase(b.summary.series.seconds.begin());
  b.summary.series.seconds.back().unixSecond += 5;
  b.summary.series.seconds[0].missingSoFar = 4;
  b.summary.series.seconds[1].missingSoFar = 6;
  a.summary.series.seconds[0].missingSoFar = 1;
  a.summary.series.seconds[1].missingSoFar = 2;
  a.summary.series.seconds[2].missingSoFar = 3;
  // The expected histogram of the merge, rebuilt from every second of both results.
  LatencyHistogram all;
  for (const ShardResult* r : {&a, &b})
    for (const auto& second : r->summary.series.seconds)
      for (const auto& [index, n] : second.latency.buckets)
        all.addBucket(index, n, LatencyHistogram::bucketLow(index));
  // b's whole histogram is rebuilt from its remaining seconds so it still agrees with its series.
  b.summary.series.latency = {};
  for (const auto& second : b.summary.series.seconds)
    sensornet::check::internal::addSparse(b.summary.series.latency, second.latency);
  auto merged = sensornet::check::mergeResults({{"a", a}, {"b", b}});
  ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(merged));
  const FleetSummary& m = std::get<sensornet::check::Merged>(merged).summary;
  // Seconds 0, 1, 2 of a; 1 and 7 of b (its 2 moved by 5).
  ASSERT_EQ(m.series.seconds.size(), 4U);
  const std::int64_t t = 1800000000;
  const std::vector<std::int64_t> at = {t, t + 1, t + 2, t + 7};
  // Missing so far: a's, and b's carried over the second it lacks (t + 2) from t + 1.
  const std::vector<std::uint64_t> missing = {1, 2 + 4, 3 + 4, 3 + 6};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(m.series.seconds[k].unixSecond, at[k]);
    EXPECT_EQ(m.series.seconds[k].missingSoFar, missing[k]) << k;
  }
  // a's second t+1 and b's, both of 333 records.
  EXPECT_EQ(m.series.seconds[1].received, 666U);
  ASSERT_TRUE(m.latency.has_value());
  EXPECT_EQ(m.latency->p99, static_cast<double>(all.quantile(0.99)) / 1000);
  EXPECT_EQ(m.latency->p50, static_cast<double>(all.quantile(0.5)) / 1000);
  // Both shards ran under QoS 1, so the merge does too.
  EXPECT_EQ(std::get<sensornet::check::Merged>(merged).qos, 1);
}

struct Disagreement {
  const char* name;
  void (*apply)(ShardResult&);
  const char* reason;
};

class RefusedMergeTest : public ::testing::TestWithParam<Disagreement> {};

// b differs from a only in its nodes 11-20 and the one disagreement applied, which the refusal
// must name along with both files.
TEST_P(RefusedMergeTest, NamesBothFiles) {
  ShardResult a = liveResult();
  ShardResult b = liveResult();
  b.firstNode = 11;
  b.lastNode = 20;
  GetParam().apply(b);
  auto merged = sensornet::check::mergeResults({{"a.json", a}, {"b.json", b}});
  ASSERT_TRUE(std::holds_alternative<std::string>(merged)) << "merged";
  const std::string& why = std::get<std::string>(merged);
  EXPECT_NE(why.find("a.json"), std::string::npos) << why;
  EXPECT_NE(why.find("b.json"), std::string::npos) << why;
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Shards, RefusedMergeTest,
    ::testing::Values(
        Disagreement{"overlapping ranges", [](ShardResult& r) { r.firstNode = 10; }, "overlap"},
        Disagreement{"the same range", [](ShardResult& r) { r.firstNode = 1, r.lastNode = 10; },
                     "overlap"},
        Disagreement{"another seed", [](ShardResult& r) { r.summary.seed = 6; }, "seed"},
        Disagreement{"another count", [](ShardResult& r) { r.count = 99; }, "count"},
        Disagreement{"no count", [](ShardResult& r) { r.count.reset(); }, "count"},
        Disagreement{"another clock",
                     [](ShardResult& r) { r.clock = sensornet::fleet::Clock::kVirtual; }, "clock"},
        Disagreement{"another period", [](ShardResult& r) { r.periodUs = 999; }, "period"},
        Disagreement{"offline", [](ShardResult& r) { r.summary.live = false; }, "live"},
        Disagreement{"other criteria", [](ShardResult& r) { r.criteria[1] = "ACC:Z>0.5"; },
                     "criteria"},
        Disagreement{"another subscriber", [](ShardResult& r) { r.subscriber = "N7"; },
                     "subscriber"},
        Disagreement{"notifications required in one",
                     [](ShardResult& r) { r.notifications = true; }, "notifications rule"},
        Disagreement{"templated records in one",
                     [](ShardResult& r) { r.templateSha256 = std::string(64, 'b'); },
                     "disagree on the records checked: --template of SHA-256 bbbb"}),
    sensornet::testing::caseName<Disagreement>);

// Results of one template merge as the built-in records' do; of two templates, they are no one
// fleet's.
TEST(MergeTest, ResultsOfOneTemplateMergeAndOfTwoDoNot) {
  // Both results carry the same digest and disjoint nodes.
  ShardResult a = templatedResult();
  ShardResult b = templatedResult();
  b.firstNode = 11;
  b.lastNode = 20;
  const auto same = sensornet::check::mergeResults({{"a.json", a}, {"b.json", b}});
  ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(same))
      << std::get<std::string>(same);
  // 1000 verified in each shard.
  EXPECT_EQ(std::get<sensornet::check::Merged>(same).summary.verified, 2000U);
  // A second digest makes the two results checks of different records.
  b.templateSha256 = std::string(64, 'c');
  const auto other = sensornet::check::mergeResults({{"a.json", a}, {"b.json", b}});
  ASSERT_TRUE(std::holds_alternative<std::string>(other)) << "merged";
  EXPECT_NE(std::get<std::string>(other).find("disagree on the records checked"), std::string::npos)
      << std::get<std::string>(other);
}

// --- Thresholds and the QoS contract ---

FleetSummary counted(std::uint64_t missing, std::uint64_t duplicates, std::uint64_t corrupt) {
  // Ten nodes with 1000 expected; received is 1000 less the missing plus the duplicates, and
  // verified is received less the corrupt, so the counts always agree; 1000 over 10 seconds is the
  // rate of 100 a second that --min-rate 100.5 breaches.
  FleetSummary s;
  s.nodes = 10;
  s.expected = 1000;
  s.received = 1000 - missing + duplicates;
  s.verified = s.received - corrupt;
  s.corrupt = corrupt;
  s.missing = missing;
  s.duplicates = duplicates;
  s.seconds = 10;
  // The cases below treat p99 as 5 ms, kept at 5 and breached at 4.99, and p999 above 8.
  s.latency = sensornet::check::LatencyFigures{1, 2, 5, 9, 12};
  return s;
}

struct Verdict {
  const char* name;
  FleetSummary summary;
  // Each pair is an option and its value as given on the command line; exit is the expected status
  // and breached the expected number of breach messages.
  std::vector<std::pair<const char*, const char*>> thresholds;
  bool strict;
  std::optional<int> qos;
  int exit;
  std::size_t breached;
};

class VerdictTest : public ::testing::TestWithParam<Verdict> {};

TEST_P(VerdictTest, ExitAndBreaches) {
  const Verdict& v = GetParam();
  sensornet::check::Thresholds t;
  for (const auto& [name, value] : v.thresholds)
    ASSERT_FALSE(sensornet::check::readThreshold(name, value, t).has_value()) << name;
  FleetSummary s = v.summary;
  EXPECT_EQ(sensornet::check::judge(s, t, v.strict, v.qos), v.exit);
  EXPECT_EQ(s.breached.size(), v.breached);
  // A rule is set only under a QoS contract.
  EXPECT_EQ(s.rule.empty(), !v.qos.has_value());
  const std::string text = sensornet::check::fleetSummaryText(s, v.strict);
  EXPECT_EQ(text.starts_with("ok: "), v.exit == 0) << text;
  const Json j = Json::parse(sensornet::check::fleetSummaryJson(s));
  // The JSON holds breached whenever a threshold was given, even when none was breached.
  EXPECT_EQ(j.contains("breached"), !v.thresholds.empty());
  if (!v.thresholds.empty()) {
    EXPECT_EQ(j["breached"].size(), v.breached);
  }
  EXPECT_EQ(j.contains("rule"), v.qos.has_value());
  // Without any threshold or QoS the verdict is exitCode's, to the byte of the text.
  if (v.thresholds.empty() && !v.qos) {
    // Without thresholds or QoS, judge must give the same status exitCode does.
    EXPECT_EQ(v.exit, v.summary.exitCode(v.strict));
  }
}

using P = std::pair<const char*, const char*>;
INSTANTIATE_TEST_SUITE_P(
    Runs, VerdictTest,
    ::testing::Values(
        Verdict{"offline whole", counted(0, 0, 0), {}, false, {}, 0, 0},
        Verdict{"offline duplicates allowed", counted(0, 3, 0), {}, false, {}, 0, 0},
        Verdict{"offline strict duplicates", counted(0, 3, 0), {}, true, {}, 1, 0},
        Verdict{"offline loss", counted(2, 0, 0), {}, false, {}, 1, 0},
        Verdict{"qos2 duplicate fails", counted(0, 1, 0), {}, false, 2, 1, 0},
        Verdict{"qos1 duplicates allowed", counted(0, 7, 0), {}, false, 1, 0, 0},
        Verdict{"qos1 strict duplicates", counted(0, 7, 0), {}, true, 1, 1, 0},
        Verdict{"qos0 loss fails", counted(4, 0, 0), {}, false, 0, 1, 0},
        Verdict{"qos0 loss allowed", counted(4, 0, 0), {P{"--max-missing", "4"}}, false, 0, 0, 0},
        Verdict{"qos0 loss beyond", counted(5, 0, 0), {P{"--max-missing", "4"}}, false, 0, 1, 1},
        Verdict{"share allowed", counted(5, 0, 0), {P{"--max-missing", "0.5%"}}, false, 0, 0, 0},
        Verdict{"share beyond", counted(6, 0, 0), {P{"--max-missing", "0.5%"}}, false, 0, 1, 1},
        Verdict{"loss allowed corrupt still fails",
                counted(1, 0, 1),
                {P{"--max-missing", "9"}},
                false,
                0,
                1,
                0},
        Verdict{"qos2 duplicate despite thresholds",
                counted(0, 1, 0),
                {P{"--max-missing", "9"}, P{"--min-rate", "1"}},
                false,
                2,
                1,
                0},
        Verdict{"p99 kept", counted(0, 0, 0), {P{"--max-p99", "5"}}, false, 1, 0, 0},
        Verdict{"p99 breached", counted(0, 0, 0), {P{"--max-p99", "4.99"}}, false, 1, 1, 1},
        Verdict{"p999 breached", counted(0, 0, 0), {P{"--max-p999", "8"}}, false, 1, 1, 1},
        Verdict{"rate breached", counted(0, 0, 0), {P{"--min-rate", "100.5"}}, false, 1, 1, 1},
        Verdict{"all breached",
                counted(9, 0, 0),
                {P{"--max-missing", "1"}, P{"--max-p99", "1"}, P{"--max-p999", "1"},
                 P{"--min-rate", "1000"}},
                false,
                0,
                1,
                4}),
    sensornet::testing::caseName<Verdict>);

TEST(VerdictTest, ALatencyThresholdWithoutLatencyIsBreached) {
  sensornet::check::Thresholds t;
  ASSERT_FALSE(sensornet::check::readThreshold("--max-p99", "100", t).has_value());
  FleetSummary s = counted(0, 0, 0);
  // With no latency figures, a latency limit counts as breached with a "no latency" message.
  s.latency.reset();
  EXPECT_EQ(sensornet::check::judge(s, t, false, std::nullopt), 1);
  ASSERT_EQ(s.breached.size(), 1U);
  EXPECT_NE(s.breached[0].find("no latency"), std::string::npos);
}

TEST(VerdictTest, BadThresholdValuesAreRefused) {
  // Empty, negative, fractional counts, shares above 100%, exponents, NaN, loose decimal points,
  // an out-of-range rate and a comma: each is refused naming its option, and leaves no threshold
  // set.
  for (const auto& [name, value] :
       {P{"--max-missing", ""}, P{"--max-missing", "-1"}, P{"--max-missing", "1.5"},
        P{"--max-missing", "101%"}, P{"--max-missing", "%"}, P{"--max-missing", "1e2%"},
        P{"--max-p99", ""}, P{"--max-p99", "-3"}, P{"--max-p99", "1e3"}, P{"--max-p99", "nan"},
        P{"--max-p999", "5."}, P{"--max-p999", ".5"}, P{"--min-rate", "2000000000"},
        P{"--min-rate", "1,5"}}) {
    sensornet::check::Thresholds t;
    const auto error = sensornet::check::readThreshold(name, value, t);
    ASSERT_TRUE(error.has_value()) << name << " " << value;
    EXPECT_NE(error->find(name), std::string::npos) << *error;
    EXPECT_FALSE(t.any()) << name << " " << value;
  }
}

}  // namespace
