// SPDX-License-Identifier: MIT
// The fleet checker in process: the latency histogram against a sorted-vector reference, and the
// counts of a fleet capture made by the feed, and of doctored copies of it, against figures
// worked out by hand from what was done to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/FleetVerifier.h"
#include "check/InputReader.h"
#include "check/LatencyHistogram.h"
#include "check/NodeReplay.h"
#include "check/StampRule.h"
#include "feed/FeedOptions.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/Program.h"
#include "testing/FeedRun.h"

namespace {

using sensornet::check::FleetCheckSettings;
using sensornet::check::FleetSummary;
using sensornet::check::LatencyHistogram;
using Json = nlohmann::ordered_json;

// --- The latency histogram ---

// The nearest-rank quantile of the sorted values: the one of rank ceil(q * n).
std::uint64_t referenceQuantile(std::vector<std::uint64_t> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))));
  return values[rank - 1];
}

void expectWithinOnePercent(const std::vector<std::uint64_t>& values) {
  LatencyHistogram h;
  for (const std::uint64_t v : values) h.add(v);
  ASSERT_EQ(h.count(), values.size());
  EXPECT_EQ(h.max(), *std::max_element(values.begin(), values.end()));
  for (const double q : {0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 1.0}) {
    const std::uint64_t want = referenceQuantile(values, q);
    const std::uint64_t got = h.quantile(q);
    const double error =
        std::abs(static_cast<double>(got) - static_cast<double>(want)) / static_cast<double>(want);
    if (want < LatencyHistogram::kExact) {
      EXPECT_EQ(got, want) << "q " << q;
    } else {
      EXPECT_LE(error, 0.01) << "q " << q << " want " << want << " got " << got;
    }
  }
}

TEST(LatencyHistogramTest, BucketsTileTheValuesWithoutGaps) {
  for (std::size_t i = 0; i + 2 < LatencyHistogram::kBuckets; ++i) {
    ASSERT_EQ(LatencyHistogram::bucketLow(i) + LatencyHistogram::bucketWidth(i),
              LatencyHistogram::bucketLow(i + 1))
        << i;
    ASSERT_EQ(LatencyHistogram::bucketOf(LatencyHistogram::bucketLow(i)), i);
    ASSERT_EQ(LatencyHistogram::bucketOf(LatencyHistogram::bucketLow(i + 1) - 1), i);
  }
  // Hand-worked: 255 is exact; 256 to 257 share a bucket of width 2; 1000 is in [1000, 1004).
  EXPECT_EQ(LatencyHistogram::bucketOf(255), 255U);
  EXPECT_EQ(LatencyHistogram::bucketOf(256), LatencyHistogram::bucketOf(257));
  EXPECT_NE(LatencyHistogram::bucketOf(257), LatencyHistogram::bucketOf(258));
  EXPECT_EQ(LatencyHistogram::bucketLow(LatencyHistogram::bucketOf(1000)), 1000U);
  EXPECT_EQ(LatencyHistogram::bucketWidth(LatencyHistogram::bucketOf(1000)), 4U);
  EXPECT_EQ(LatencyHistogram::bucketOf(std::uint64_t{1} << 62), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogramTest, QuantilesWithinOnePercentOfTheSortedValues) {
  // Hand-chosen: one value; the exact range; the edges of octaves; a long tail.
  expectWithinOnePercent({7});
  expectWithinOnePercent({0, 1, 2, 3, 255});
  expectWithinOnePercent({255, 256, 257, 511, 512, 513, 1023, 1024, 1025});
  expectWithinOnePercent({1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 5000000});
  expectWithinOnePercent({(std::uint64_t{1} << 39) + 12345, 3, 999999999});
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint64_t> values(1 + rng() % 3000);
    // Log-uniform from 1 us to about 17 minutes: every octave gets some.
    std::uniform_real_distribution<double> exponent(0, 30);
    for (auto& v : values) v = static_cast<std::uint64_t>(std::exp2(exponent(rng)));
    expectWithinOnePercent(values);
  }
}

TEST(LatencyHistogramTest, MergeIsTheSameAsAddingEverything) {
  LatencyHistogram a, b, all;
  for (std::uint64_t v = 1; v < 100000; v = v * 3 + 1) {
    ((v % 2 == 0) ? a : b).add(v);
    all.add(v);
  }
  a.merge(b);
  EXPECT_EQ(a.count(), all.count());
  EXPECT_EQ(a.max(), all.max());
  for (const double q : {0.1, 0.5, 0.99}) EXPECT_EQ(a.quantile(q), all.quantile(q));
  a.clear();
  EXPECT_EQ(a.count(), 0U);
}

// --- A fleet capture and doctored copies ---

constexpr std::uint32_t kSeed = 77;
constexpr std::uint32_t kFirst = 2;
constexpr std::uint32_t kLast = 4;
constexpr std::uint64_t kCount = 12;

// The notification the feed publishes with a record that matches, taken from the record's own
// text: {"node":"Nj","seq":i, then the keys of its "match" object. None for no match.
std::optional<std::string> notificationOf(const std::string& record) {
  const Json r = Json::parse(record);
  if (r["match"].is_null()) return std::nullopt;
  const std::string key = R"("match":)";
  const std::size_t at = record.rfind(key) + key.size();
  const std::string object = record.substr(at, record.size() - at - 1);  // without the last }
  return R"({"node":")" + r["node"].get<std::string>() + R"(","seq":)" +
         std::to_string(r["seq"].get<std::uint64_t>()) + "," + object.substr(1);
}

struct Capture {
  std::vector<std::string> records;  // in the feed's order: round by round, node by node
  // Lines as a subscriber to both topics gets them: each record, then its notification if any.
  std::vector<std::string> lines;
};

const Capture& fleetCapture() {
  static const Capture capture = [] {
    sensornet::feed::FeedOptions o;
    o.firstNode = kFirst;
    o.lastNode = kLast;
    o.count = kCount;
    o.clock = sensornet::fleet::Clock::kVirtual;
    o.periodMs = 100;
    o.format = sensornet::feed::Format::kJsonLines;
    // Criteria that match some data sets and not others.
    o.criteria = {"Temperature > 55", "xxxx", "xxxx"};
    Capture c;
    std::istringstream in(sensornet::testing::runFeedToText(o, kSeed));
    for (std::string line; std::getline(in, line);) {
      c.records.push_back(line);
      c.lines.push_back(line);
      if (auto n = notificationOf(line)) c.lines.push_back(*n);
    }
    return c;
  }();
  return capture;
}

FleetCheckSettings fleetSettings(unsigned threads = 2) {
  FleetCheckSettings s;
  s.firstNode = kFirst;
  s.lastNode = kLast;
  s.count = kCount;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.periodUs = 100000;
  s.criteria = {"Temperature > 55", "xxxx", "xxxx"};
  s.threads = threads;
  return s;
}

FleetSummary checkLines(const std::vector<std::string>& lines, const FleetCheckSettings& s) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  sensornet::check::InputReader in(text, 4096);
  const sensornet::check::FleetCaptureResult r = sensornet::check::checkFleetCapture(in, s);
  EXPECT_EQ(r.readError, 0);
  return r.summary;
}

// Where the lines of a node's record and notification are.
std::size_t lineOfRecord(const std::vector<std::string>& lines, std::uint32_t node,
                         std::uint64_t seq) {
  const std::string start = R"({"seq":)" + std::to_string(seq) + ",";
  const std::string name = R"("node":"N)" + std::to_string(node) + R"(")";
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(start) && lines[i].find(name) != std::string::npos) return i;
  ADD_FAILURE() << "no record N" << node << " seq " << seq;
  return 0;
}
bool isNotification(const std::string& line) { return line.starts_with(R"({"node":)"); }
// The first notification line, and the seq of one data set of node kFirst that matches nothing.
std::size_t firstNotificationLine(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (isNotification(lines[i])) return i;
  ADD_FAILURE() << "no notification in the capture";
  return 0;
}

struct Figures {
  std::uint64_t received, verified, missing, duplicates, outOfOrder, corrupt;
  std::uint64_t nReceived, nMissing, nUnexpected, nCorrupt;
};

void expectFigures(const FleetSummary& s, const Figures& f,
                   std::uint64_t nodes = kLast - kFirst + 1) {
  EXPECT_EQ(s.nodes, nodes);
  EXPECT_EQ(s.received, f.received);
  EXPECT_EQ(s.verified, f.verified);
  EXPECT_EQ(s.missing, f.missing);
  EXPECT_EQ(s.duplicates, f.duplicates);
  EXPECT_EQ(s.outOfOrder, f.outOfOrder);
  EXPECT_EQ(s.corrupt, f.corrupt);
  EXPECT_EQ(s.notifications.received, f.nReceived);
  EXPECT_EQ(s.notifications.missing, f.nMissing);
  EXPECT_EQ(s.notifications.unexpected, f.nUnexpected);
  EXPECT_EQ(s.notifications.corrupt, f.nCorrupt);
}

TEST(FleetCheckTest, TheCaptureHasMatchesAndDataSetsWithout) {
  const Capture& c = fleetCapture();
  ASSERT_EQ(c.records.size(), kCount * (kLast - kFirst + 1));
  const std::size_t notifications = c.lines.size() - c.records.size();
  EXPECT_GT(notifications, 2U);
  EXPECT_LT(notifications, c.records.size() - 2);
}

// Each case changes the capture in one way; the figures are what that change must give.
TEST(FleetCheckTest, CountsOfDoctoredCapturesAreExact) {
  const Capture& c = fleetCapture();
  const std::uint64_t records = c.records.size();
  const std::uint64_t notes = c.lines.size() - records;
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(Lines&)> doctor;
    bool count;   // with --count
    bool strict;  // with --strict
    Figures figures;
    int exit;
  };
  const auto replaceOnce = [](std::string& s, const std::string& from, const std::string& to) {
    const std::size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  };
  // A record with no notification after it: node 3 seq 5 unless it matches, then the next free.
  const auto plainRecord = [&c](const Lines& lines) {
    for (std::uint64_t seq = 0; seq < kCount; ++seq) {
      const std::size_t at = lineOfRecord(lines, 3, seq);
      if (at + 1 >= lines.size() || !isNotification(lines[at + 1])) return at;
    }
    ADD_FAILURE() << "every record of N3 matches";
    return std::size_t{0};
    (void)c;
  };
  const Case cases[] = {
      {"as made", [](Lines&) {}, true, false, {records, records, 0, 0, 0, 0, notes, 0, 0, 0}, 0},
      {"as made, no count",
       [](Lines&) {},
       false,
       false,
       {records, records, 0, 0, 0, 0, notes, 0, 0, 0},
       0},
      {"a record dropped",
       [&](Lines& l) { l.erase(l.begin() + plainRecord(l)); },
       true,
       false,
       {records - 1, records - 1, 1, 0, 0, 0, notes, 0, 0, 0},
       1},
      {"a node's last record dropped, with the count",
       [&](Lines& l) { l.erase(l.begin() + lineOfRecord(l, 4, kCount - 1)); },
       true,
       false,
       {records - 1, records - 1, 1, 0, 0, 0, notes, 0, 0, 0},
       1},
      {"a node's last record dropped, no count: no gap",
       [&](Lines& l) { l.erase(l.begin() + lineOfRecord(l, 4, kCount - 1)); },
       false,
       false,
       {records - 1, records - 1, 0, 0, 0, 0, notes, 0, 0, 0},
       0},
      {"a record duplicated",
       [&](Lines& l) { l.push_back(l[lineOfRecord(l, 2, 3)]); },
       true,
       false,
       {records + 1, records + 1, 0, 1, 0, 0, notes, 0, 0, 0},
       0},
      {"a record duplicated, strict",
       [&](Lines& l) { l.push_back(l[lineOfRecord(l, 2, 3)]); },
       true,
       true,
       {records + 1, records + 1, 0, 1, 0, 0, notes, 0, 0, 0},
       1},
      {"two records of a node swapped",
       [&](Lines& l) { std::swap(l[lineOfRecord(l, 3, 4)], l[lineOfRecord(l, 3, 5)]); },
       true,
       false,
       {records, records, 0, 0, 1, 0, notes, 0, 0, 0},
       0},
      {"two records of a node swapped, strict",
       [&](Lines& l) { std::swap(l[lineOfRecord(l, 3, 4)], l[lineOfRecord(l, 3, 5)]); },
       true,
       true,
       {records, records, 0, 0, 1, 0, notes, 0, 0, 0},
       1},
      // 0 1 2 3 6 5 4 7: both 5 and 4 come below the node's highest so far, 6.
      {"two records two apart swapped",
       [&](Lines& l) { std::swap(l[lineOfRecord(l, 3, 4)], l[lineOfRecord(l, 3, 6)]); },
       true,
       false,
       {records, records, 0, 0, 2, 0, notes, 0, 0, 0},
       0},
      {"records of different nodes swapped",
       [&](Lines& l) { std::swap(l[lineOfRecord(l, 2, 4)], l[lineOfRecord(l, 4, 4)]); },
       true,
       true,
       {records, records, 0, 0, 0, 0, notes, 0, 0, 0},
       0},
      {"a byte changed in a record",
       [&](Lines& l) {
         std::string& r = l[lineOfRecord(l, 2, 7)];
         r[r.size() / 2] = r[r.size() / 2] == '1' ? '2' : '1';
       },
       true,
       false,
       {records, records - 1, 0, 0, 0, 1, notes, 0, 0, 0},
       1},
      {"a record's seed changed",
       [&](Lines& l) { replaceOnce(l[lineOfRecord(l, 2, 2)], R"("seed":78,)", R"("seed":79,)"); },
       true,
       false,
       {records, records - 1, 0, 0, 0, 1, notes, 0, 0, 0},
       1},
      {"a record's node outside the fleet",
       [&](Lines& l) { replaceOnce(l[plainRecord(l)], R"("node":"N3")", R"("node":"N5")"); },
       true,
       false,
       {records, records - 1, 1, 0, 0, 1, notes, 0, 0, 0},
       1},
      {"a notification dropped",
       [&](Lines& l) { l.erase(l.begin() + firstNotificationLine(l)); },
       true,
       false,
       {records, records, 0, 0, 0, 0, notes - 1, 1, 0, 0},
       1},
      {"a notification for a data set that matches nothing",
       [&](Lines& l) {
         const std::size_t plain = plainRecord(l);
         const Json r = Json::parse(l[plain]);
         std::string n = l[firstNotificationLine(l)];
         const Json first = Json::parse(n);
         replaceOnce(
             n,
             R"({"node":")" + first["node"].get<std::string>() + R"(","seq":)" +
                 std::to_string(first["seq"].get<std::uint64_t>()) + ",",
             R"({"node":"N3","seq":)" + std::to_string(r["seq"].get<std::uint64_t>()) + ",");
         l.insert(l.begin() + static_cast<std::ptrdiff_t>(plain) + 1, n);
       },
       true,
       false,
       {records, records, 0, 0, 0, 0, notes + 1, 0, 1, 0},
       1},
      {"a byte changed in a notification",
       [&](Lines& l) {
         std::string& n = l[firstNotificationLine(l)];
         n[n.size() - 3] = n[n.size() - 3] == '1' ? '2' : '1';
       },
       true,
       false,
       {records, records, 0, 0, 0, 0, notes, 1, 0, 1},
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Lines lines = c.lines;
    k.doctor(lines);
    FleetCheckSettings s = fleetSettings();
    if (!k.count) s.count.reset();
    s.strict = k.strict;
    const FleetSummary summary = checkLines(lines, s);
    expectFigures(summary, k.figures);
    EXPECT_EQ(summary.exitCode(k.strict), k.exit);
    EXPECT_EQ(summary.firstCorrupt.has_value(), k.figures.corrupt > 0);
    EXPECT_EQ(summary.firstCorruptNotification.has_value(), k.figures.nCorrupt > 0);
  }
}

// The summary names the node and seqs that were lost, and the first corrupt record's line with
// the place it differs, as the single-stream checker shows a difference.
TEST(FleetCheckTest, SummaryNamesLossesAndTheFirstDifference) {
  std::vector<std::string> lines = fleetCapture().records;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lineOfRecord(lines, 3, 8)));
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lineOfRecord(lines, 3, 2)));
  std::string& r = lines[lineOfRecord(lines, 4, 5)];
  const std::size_t at = r.find(R"("pressure":[)") + 12;
  r[at] = r[at] == '9' ? '8' : '9';
  const std::size_t corruptLine = lineOfRecord(lines, 4, 5) + 1;
  const FleetSummary s = checkLines(lines, fleetSettings());
  ASSERT_EQ(s.losses.size(), 1U);
  EXPECT_EQ(s.losses[0].node, 3U);
  EXPECT_EQ(s.losses[0].missing, 2U);
  EXPECT_EQ(s.losses[0].firstSeqs, (std::vector<std::uint64_t>{2, 8}));
  ASSERT_TRUE(s.firstCorrupt);
  EXPECT_EQ(s.firstCorrupt->origin.line, corruptLine);
  EXPECT_EQ(s.firstCorrupt->text.find("N4 seq 5: expected \"..."), 0U) << s.firstCorrupt->text;
  EXPECT_NE(s.firstCorrupt->text.find(R"(\"pressure\":[)"), std::string::npos);
  const std::string text = sensornet::check::fleetSummaryText(s, false);
  EXPECT_TRUE(text.starts_with("failed: ")) << text;
  EXPECT_NE(text.find("node N3 lost 2: seq 2, 8\n"), std::string::npos) << text;
  EXPECT_NE(text.find("first corrupt record: line " + std::to_string(corruptLine) + ": N4 seq 5"),
            std::string::npos)
      << text;
}

// Nodes that never sent anything lose everything below the count; without a count nothing is
// known of them.
TEST(FleetCheckTest, ANodeNeverHeardFromLosesItsCount) {
  std::vector<std::string> lines;
  for (const std::string& r : fleetCapture().records)
    if (r.find(R"("node":"N3")") == std::string::npos) lines.push_back(r);
  FleetSummary s = checkLines(lines, fleetSettings());
  EXPECT_EQ(s.missing, kCount);
  ASSERT_EQ(s.losses.size(), 1U);
  EXPECT_EQ(s.losses[0].firstSeqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  FleetCheckSettings noCount = fleetSettings();
  noCount.count.reset();
  s = checkLines(lines, noCount);
  EXPECT_EQ(s.missing, 0U);
}

// The seed of a fleet: given, every record must carry its node's; not given, the first record
// fixes it. A capture of another fleet seed is corrupt throughout.
TEST(FleetCheckTest, TheFleetSeedIsGivenOrTakenFromTheFirstRecord) {
  const std::vector<std::string>& records = fleetCapture().records;
  const std::uint64_t n = records.size();
  FleetCheckSettings s = fleetSettings();
  s.seed = kSeed;
  expectFigures(checkLines(records, s), {n, n, 0, 0, 0, 0, 0, 0, 0, 0});
  s.seed = kSeed + 1;
  expectFigures(checkLines(records, s), {n, 0, 0, 0, 0, n, 0, 0, 0, 0});
}

// Out-of-order records are replayed: from a checkpoint or from the seed. A capture of a longer
// run, reversed, is verified record by record all the same.
TEST(FleetCheckTest, ReversedLongCaptureIsVerifiedRecordByRecord) {
  sensornet::feed::FeedOptions o;
  o.firstNode = 1;
  o.lastNode = 2;
  o.count = 2 * sensornet::check::internal::NodeReplay::kCheckpointEvery *
            sensornet::check::internal::NodeReplay::kCheckpoints;
  o.clock = sensornet::fleet::Clock::kVirtual;
  o.periodMs = 0;
  o.format = sensornet::feed::Format::kJsonLines;
  std::istringstream in(sensornet::testing::runFeedToText(o, 5));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The first half in order, then the second half and its tail reversed; a few late repeats.
  std::reverse(lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2), lines.end());
  lines.push_back(lines[3]);
  lines.push_back(lines[lines.size() / 2]);
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 2;
  s.count = o.count;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.periodUs = 0;
  s.threads = 2;
  const std::uint64_t all = 2 * *o.count;
  // Reversed: all but the first of the second half come below their node's highest seq.
  expectFigures(checkLines(lines, s), {all + 2, all + 2, 0, 2, all / 2 - 2, 0, 0, 0, 0, 0}, 2);
}

// 1, 2 and 3 workers give the same summary, also for a capture shuffled and doctored.
TEST(FleetCheckTest, AnyNumberOfThreadsGivesTheSameSummary) {
  std::vector<std::string> lines = fleetCapture().lines;
  std::mt19937 rng(3);
  std::shuffle(lines.begin(), lines.end(), rng);
  lines.erase(lines.begin() + 5);
  lines.push_back(lines[9]);
  lines[11][lines[11].size() / 3] ^= 1;
  std::string first;
  for (const unsigned threads : {1U, 2U, 3U}) {
    FleetSummary s = checkLines(lines, fleetSettings(threads));
    s.seconds = 0;
    const std::string text =
        sensornet::check::fleetSummaryJson(s) + sensornet::check::fleetSummaryText(s, false);
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << threads;
  }
}

// The JSON summary read back by a second parser: the keys in order, the counts as given.
TEST(FleetCheckTest, JsonSummaryKeysInOrder) {
  FleetSummary s;
  s.nodes = 3;
  s.received = 10;
  s.verified = 9;
  s.missing = 2;
  s.duplicates = 1;
  s.outOfOrder = 4;
  s.corrupt = 1;
  s.notifications = {5, 1, 2, 3};
  s.seconds = 2;
  Json j = Json::parse(sensornet::check::fleetSummaryJson(s));
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "nodes", "received", "verified", "missing", "duplicates", "out_of_order",
                      "corrupt", "notifications", "latency_ms", "seconds", "rate", "retained",
                      "stale", "misrouted", "not_replayed", "seed"}));
  EXPECT_TRUE(j["seed"].is_null());
  keys.clear();
  for (const auto& item : j["notifications"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"received", "missing", "unexpected", "corrupt"}));
  EXPECT_EQ(j["out_of_order"], 4);
  EXPECT_EQ(j["notifications"]["unexpected"], 2);
  EXPECT_TRUE(j["latency_ms"].is_null());
  EXPECT_EQ(j["rate"].get<double>(), 5.0);
  s.latency = sensornet::check::LatencyFigures{1.5, 2.25, 3, 4.125, 10};
  j = Json::parse(sensornet::check::fleetSummaryJson(s));
  keys.clear();
  for (const auto& item : j["latency_ms"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"p50", "p90", "p99", "p999", "max"}));
  EXPECT_EQ(j["latency_ms"]["p999"].get<double>(), 4.125);
}

// Under the real clock a fleet made at a rate is proven with the drift bounds per node, and the
// latency of each record (arrival minus its time) lands in the figures.
TEST(FleetCheckTest, RealClockFleetAtARate) {
  sensornet::feed::FeedOptions o;
  o.firstNode = 1;
  o.lastNode = 3;
  o.count = 20;
  o.rate = 3000;  // each node every millisecond
  o.format = sensornet::feed::Format::kJsonLines;
  std::istringstream in(sensornet::testing::runFeedToText(o, 11));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 3;
  s.count = 20;
  s.periodUs = sensornet::fleet::periodUs(3, 3000);
  s.latency = true;
  FleetSummary summary = checkLines(lines, s);
  expectFigures(summary, {60, 60, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(summary.latency);
  EXPECT_GE(summary.latency->max, summary.latency->p50);
  // A stamp an hour off is beyond the bounds.
  std::vector<std::string> off = lines;
  const std::size_t at = off[30].find(R"("time":")") + 19;
  off[30][at] = off[30][at] == '0' ? '1' : '0';  // the hour's last digit
  summary = checkLines(off, s);
  EXPECT_EQ(summary.corrupt, 1U);
  // Node 1's seq 5 (line 15) stamped as its seq 0 (line 0): before its seq 4.
  const auto timeOf = [](const std::string& line) {
    const std::size_t from = line.find(R"("time":")") + 8;
    return line.substr(from, line.find('"', from) - from);
  };
  std::vector<std::string> back = lines;
  const std::string late = timeOf(back[15]);
  back[15].replace(back[15].find(late), late.size(), timeOf(back[0]));
  summary = checkLines(back, s);
  EXPECT_EQ(summary.corrupt, 1U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_EQ(summary.firstCorrupt->text.find("N1 seq 5: time before the node's previous record's"),
            0U)
      << summary.firstCorrupt->text;
}

}  // namespace

namespace {

// A feed whose broker stalls waits, so the data sets due meanwhile are stamped late, in a burst,
// and the later ones on time again: under the real clock each is genuine and verified. Written
// here with the core's generation at chosen stamps, as the feed makes them.
TEST(FleetCheckTest, RealClockStampsLateAfterAStallAreGenuine) {
  constexpr std::uint32_t kStallSeed = 5;
  constexpr std::int64_t kBaseMs = 1'700'000'000'000;
  // seq 3 to 8 were due during a 5 s stall: made at 8 s, one after the other.
  const std::int64_t offsetsMs[] = {0, 1000, 2000, 8000, 8001, 8002, 8003, 8004, 8005, 9000};
  auto data = std::make_unique<Notification>();
  std::mt19937 engine(kStallSeed);
  const sensornet::Criteria criteria = sensornet::programCriteria();
  std::vector<std::string> lines;
  for (std::uint64_t seq = 0; seq < std::size(offsetsMs); ++seq) {
    data->generate(engine, std::chrono::milliseconds(kBaseMs + offsetsMs[seq]));
    std::string line;
    sensornet::appendJsonRecord(line, seq, kStallSeed, "N1", *data, sensornet::kProgramSubscriber,
                                criteria, sensornet::findMatch(criteria, *data));
    lines.push_back(line);
  }
  FleetCheckSettings s;
  s.count = std::size(offsetsMs);
  s.periodUs = 1000000;
  s.seed = kStallSeed;
  FleetSummary summary = checkLines(lines, s);
  EXPECT_EQ(summary.verified, std::size(offsetsMs));
  EXPECT_EQ(summary.corrupt, 0U);
  EXPECT_EQ(summary.exitCode(false), 0);
  // The same node's stamps going back is no stall: seq 4 made before seq 3.
  std::swap(lines[3], lines[4]);
  lines[3].replace(0, lines[3].find(','), R"({"seq":3)");
  lines[4].replace(0, lines[4].find(','), R"({"seq":4)");
  summary = checkLines(lines, s);
  EXPECT_GE(summary.corrupt, 1U);
}

// Losses across the words of the seen-seq bitmap: the first ones named, all of them counted.
TEST(FleetCheckTest, LossesAcrossWordsAreNamedInOrder) {
  sensornet::feed::FeedOptions o;
  o.firstNode = 1;
  o.lastNode = 2;
  o.count = 200;
  o.clock = sensornet::fleet::Clock::kVirtual;
  o.periodMs = 0;
  o.format = sensornet::feed::Format::kJsonLines;
  std::istringstream in(sensornet::testing::runFeedToText(o, 9));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Node 1's seq s is line 2 s; dropped from the back so that the earlier places hold.
  for (const std::size_t seq : {199U, 191U, 130U, 128U, 64U, 63U, 0U})
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(2 * seq));
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 2;
  s.count = 200;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.periodUs = 0;
  const FleetSummary summary = checkLines(lines, s);
  EXPECT_EQ(summary.missing, 7U);
  ASSERT_EQ(summary.losses.size(), 1U);
  EXPECT_EQ(summary.losses[0].missing, 7U);
  EXPECT_EQ(summary.losses[0].firstSeqs, (std::vector<std::uint64_t>{0, 63, 64, 128, 130}));
  // Without the count the gaps lie between the lowest and highest seq received: 1 to 198.
  s.count.reset();
  const FleetSummary gaps = checkLines(lines, s);
  EXPECT_EQ(gaps.missing, 5U);
  EXPECT_EQ(gaps.losses[0].firstSeqs, (std::vector<std::uint64_t>{63, 64, 128, 130, 191}));
}

}  // namespace

namespace {

// The stamp rule of a fleet node whose period is not whole milliseconds (a --rate), worked out by
// hand: P = 1.5 ms, generation 0 stamped at 0 ms; generation 1000 must lie from 1000 * 1.5 - 500
// = 1000 ms to 1000 * 1.5 * 1.05 + 1000 = 2575 ms.
TEST(FleetCheckTest, StampBoundsOfAPeriodInMicroseconds) {
  using sensornet::check::StampRule;
  const auto at = [](std::int64_t ms) {
    return std::chrono::duration_cast<DateTime::ClockReading>(std::chrono::milliseconds(ms));
  };
  struct Case {
    std::int64_t ms;
    const char* reason;  // the start of the refusal; empty: accepted
  };
  const Case cases[] = {
      {1000, ""},
      {999, "time stamp too early for generation 1000"},
      {2575, ""},
      {2576, "time stamp too late for generation 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    StampRule rule(sensornet::fleet::Clock::kReal, std::uint64_t{1500}, std::uint64_t{0});
    ASSERT_FALSE(rule.check(0, 0, at(0), StampRule::Form::kIso8601));
    rule.accept(0, at(0));
    const auto why = rule.check(0, 1000, at(c.ms), StampRule::Form::kIso8601);
    if (c.reason[0] == '\0') {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(why->rfind(c.reason, 0), 0U) << *why;
      EXPECT_NE(why->find("(period 1.500 ms, "), std::string::npos) << *why;
    }
  }
}

// Under the virtual clock a fleet node's stamp is the fleet's: S * 1000 + (g * step + offset) /
// 1000 ms. Seed 5, step 100 ms, offset 33.333 ms: generation 2 at 5233 ms, not 5234 or 5232.
TEST(FleetCheckTest, VirtualStampOfAFleetNode) {
  using sensornet::check::StampRule;
  StampRule rule(sensornet::fleet::Clock::kVirtual, std::uint64_t{100000}, std::uint64_t{33333});
  const auto at = [](std::int64_t ms) {
    return std::chrono::duration_cast<DateTime::ClockReading>(std::chrono::milliseconds(ms));
  };
  EXPECT_FALSE(rule.check(5, 2, at(5233), StampRule::Form::kIso8601));
  EXPECT_TRUE(rule.check(5, 2, at(5234), StampRule::Form::kIso8601));
  EXPECT_TRUE(rule.check(5, 2, at(5232), StampRule::Form::kIso8601));
}

}  // namespace
