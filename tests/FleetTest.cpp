// SPDX-License-Identifier: MIT
// A fleet of nodes in process: every node's stream against a replay of its own seed, the stamps
// and the schedule of the nodes against hand-computed tables, and the fleet's options.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"
#include "src/Generation.h"
#include "testing/FeedReplay.h"
#include "testing/FeedRun.h"
#include "testing/JsonRecordCheck.h"

namespace {

// "N<node>", spelled out here apart from the feed's writer.
std::string nodeName(std::uint32_t node) {
  std::string name(1, 'N');
  name.append(std::to_string(node));
  return name;
}

using sensornet::feed::DataSetId;
using sensornet::feed::FeedOptions;
using sensornet::feed::Format;
using sensornet::fleet::Clock;
using sensornet::testing::Json;

// Runs the feed as JSON Lines to a temporary file and returns its records, read back by
// nlohmann-json.
std::vector<Json> runFleet(FeedOptions options, std::uint32_t seed) {
  options.format = Format::kJsonLines;
  const std::string text = sensornet::testing::runFeedToText(options, seed);
  std::vector<Json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) records.push_back(Json::parse(line));
  return records;
}

FeedOptions virtualFleet(std::uint32_t first, std::uint32_t last, std::uint64_t count) {
  FeedOptions o;
  o.firstNode = first;
  o.lastNode = last;
  o.count = count;
  o.clock = Clock::kVirtual;
  o.format = Format::kJsonLines;
  return o;
}

// Node j of seed S is node 1 of seed S + j - 1: every record holds, bit for bit, the generation
// of a std::mt19937 of that seed alone, with its seq, its seed and its node name; the records come
// round by round, node by node.
TEST(FleetTest, EachNodeIsNodeOneOfItsOwnSeed) {
  struct Case {
    std::uint32_t seed, first, last;
    std::uint64_t count;
    std::uint32_t periodMs;
  };
  const Case cases[] = {
      {7, 1, 4, 3, 100},
      {4294967294U, 1, 3, 2, 0},  // node 3's seed wraps to 0
      {100, 998, 1000, 2, 25},
      {31, 5, 5, 3, 10},  // one node, not the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seed << " " << c.first << "-" << c.last);
    FeedOptions o = virtualFleet(c.first, c.last, c.count);
    o.periodMs = c.periodMs;
    const std::vector<Json> records = runFleet(o, c.seed);
    const std::uint32_t nodes = c.last - c.first + 1;
    ASSERT_EQ(records.size(), c.count * nodes);
    std::vector<std::mt19937> engines;
    for (std::uint32_t j = c.first; j <= c.last; ++j)
      engines.emplace_back(static_cast<std::uint32_t>(std::uint64_t{c.seed} + j - 1));
    Notification data;
    const std::uint64_t stepMs = c.periodMs == 0 ? 1000 : c.periodMs;
    for (std::size_t p = 0; p < records.size(); ++p) {
      const std::uint64_t i = p / nodes;
      const std::uint32_t j = c.first + static_cast<std::uint32_t>(p % nodes);
      data.generate(engines[j - c.first], std::chrono::milliseconds(0));
      // Offsets of a whole-millisecond period: (j - first) * period / nodes, microseconds cut
      // to milliseconds; under period 0 the nodes share the stamp.
      const std::uint64_t offsetMs = std::uint64_t{j - c.first} * c.periodMs * 1000 / nodes / 1000;
      // A stamp past the last local instant a DateTime names shows that instant.
      const std::int64_t ms = std::min(
          static_cast<std::int64_t>(std::uint64_t{c.seed} * 1000 + i * stepMs + offsetMs),
          static_cast<std::int64_t>(DateTime::kLastMillisecond) - std::int64_t{3} * 3600 * 1000);
      sensornet::testing::expectRecordOfReplay(
          records[p], i, static_cast<std::uint32_t>(std::uint64_t{c.seed} + j - 1), nodeName(j),
          std::chrono::milliseconds(ms), data);
    }
  }
}

// The stamp of node j's data set i, worked out by hand: seed * 1000 + i * step + offset(j) ms,
// the offset (j - first) * period / nodes in whole microseconds, cut to whole milliseconds.
TEST(FleetTest, VirtualStampsAsWorkedOutByHand) {
  struct Case {
    std::uint32_t seed, first, last;
    std::uint32_t periodMs;  // used when rate is 0
    double rate;
    std::uint64_t i;
    std::uint32_t node;
    const char* stamp;
  };
  const Case cases[] = {
      // offsets 0, 30, 60 ms
      {5, 1, 3, 90, 0, 0, 2, "1970-01-01T03:00:05.030+03:00"},
      {5, 1, 3, 90, 0, 1, 3, "1970-01-01T03:00:05.150+03:00"},
      // offsets 0, 33.333, 66.666 ms
      {0, 1, 3, 100, 0, 2, 3, "1970-01-01T03:00:00.266+03:00"},
      {0, 1, 3, 100, 0, 0, 2, "1970-01-01T03:00:00.033+03:00"},
      // 4 nodes at 200/s: a period of 20 ms, offsets 0, 5, 10, 15 ms
      {10, 5, 8, 0, 200, 1, 8, "1970-01-01T03:00:10.035+03:00"},
      // 3 nodes at 400/s: 7500 us, offsets 0, 2500, 5000 us
      {1, 1, 3, 0, 400, 3, 2, "1970-01-01T03:00:01.025+03:00"},
      {1, 1, 3, 0, 400, 1, 3, "1970-01-01T03:00:01.012+03:00"},
      // 2 nodes at 3000/s: 666.67 us rounded to 667 (cut to 666 it would give 1 ms), offset 333 us
      {0, 1, 2, 0, 3000, 3, 1, "1970-01-01T03:00:00.002+03:00"},
      {0, 1, 2, 0, 3000, 2, 2, "1970-01-01T03:00:00.001+03:00"},
      // period 0: the step is 1000 ms and no node is offset
      {3, 1, 2, 0, 0, 1, 2, "1970-01-01T03:00:04.000+03:00"},
      // near the end of what a stamp names, and past it: held at its last instant
      {4294950000U, 1, 2, 100, 0, 0, 2, "2106-02-07T04:40:00.050+03:00"},
      {4294967295U, 1, 2, 100, 0, 0, 1, "2106-02-07T06:28:15.999+03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stamp);
    FeedOptions o = virtualFleet(c.first, c.last, c.i + 1);
    o.periodMs = c.periodMs;
    if (c.rate > 0) o.rate = c.rate;
    const std::vector<Json> records = runFleet(o, c.seed);
    bool found = false;
    for (const Json& r : records) {
      if (r["node"] != nodeName(c.node) || r["seq"].get<std::uint64_t>() != c.i) continue;
      EXPECT_EQ(r["time"], c.stamp);
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

// Each node's period under --period and --rate, by hand (the offsets, seeds and names of the
// nodes are FleetContractTest's).
TEST(FleetTest, PeriodsByHand) {
  struct Case {
    std::uint32_t first, last, periodMs;
    double rate;  // 0: --period
    std::uint64_t periodUs;
  };
  const Case cases[] = {
      {1, 1, 1000, 0, 1000000},
      {1, 3, 0, 4, 750000},
      {1, 2, 0, 3, 666667},
      {1, 1, 0, 0.5, 2000000},
      {1, 1000000, 0, 1000, 1000000000},
      {7, 7, 0, 1000000, 1},
      {1, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FeedOptions o;
    o.firstNode = c.first;
    o.lastNode = c.last;
    o.periodMs = c.periodMs;
    if (c.rate > 0) o.rate = c.rate;
    EXPECT_EQ(sensornet::feed::nodePeriodUs(o), c.periodUs) << c.rate;
  }
}

// Notes when each data set reaches the output, on the steady clock.
class TimingOutput : public sensornet::feed::FeedOutput {
 public:
  void dataSet(const DataSetId& id, const Notification&,
               const std::optional<sensornet::Match>&) override {
    seen.emplace_back(id, std::chrono::steady_clock::now());
  }
  std::vector<std::pair<DataSetId, std::chrono::steady_clock::time_point>> seen;
};

// On the real clock no data set comes before start + i * period + offset(j): four nodes at a
// period of 200 ms are due 50 ms apart, and come in that order. (Only the lower bound is checked;
// a loaded machine may be late, never early.)
TEST(FleetTest, NodesAreSpreadOverThePeriod) {
  FeedOptions o;
  o.firstNode = 3;
  o.lastNode = 6;
  o.count = 2;
  o.periodMs = 200;
  o.clock = Clock::kReal;
  TimingOutput output;
  const auto before = std::chrono::steady_clock::now();
  sensornet::feed::runFeed(o, 1, output);
  ASSERT_EQ(output.seen.size(), 8U);
  for (std::size_t p = 0; p < output.seen.size(); ++p) {
    const auto& [id, at] = output.seen[p];
    EXPECT_EQ(id.node, 3 + p % 4);
    EXPECT_EQ(id.seq, p / 4);
    EXPECT_EQ(id.seed, id.node);  // seed 1: node j's seed is j
    EXPECT_GE(at - before, std::chrono::milliseconds(50 * p)) << p;
  }
}

// Data sets due within 1 ms of each other share one wake-up of the feed's thread, which may make
// the first of them late but never one early: three nodes at a period of 2 ms are due at offsets
// of 0, 666 and 1333 us (whole microseconds of 2000 / 3), each round 2 ms after the last.
TEST(FleetTest, DataSetsDueCloseTogetherAreNeverEarly) {
  FeedOptions o;
  o.firstNode = 1;
  o.lastNode = 3;
  o.count = 40;
  o.periodMs = 2;
  o.clock = Clock::kReal;
  TimingOutput output;
  const auto before = std::chrono::steady_clock::now();
  sensornet::feed::runFeed(o, 1, output);
  ASSERT_EQ(output.seen.size(), 120U);
  constexpr std::int64_t kOffsetUs[] = {0, 666, 1333};
  for (std::size_t p = 0; p < output.seen.size(); ++p) {
    const auto& [id, at] = output.seen[p];
    EXPECT_EQ(id.node, 1 + p % 3);
    EXPECT_EQ(id.seq, p / 3);
    const auto due =
        std::chrono::microseconds(static_cast<std::int64_t>(p / 3) * 2000 + kOffsetUs[p % 3]);
    EXPECT_GE(at - before, due) << p;
  }
}

sensornet::feed::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "sensornet-feed");
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  return sensornet::feed::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(FleetOptionsTest, NodesAndRate) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t first, last;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {{}, 1, 1, std::nullopt},
      {{"--nodes", "7", "--format", "jsonl"}, 1, 7, std::nullopt},
      {{"--nodes", "3-3"}, 3, 3, std::nullopt},  // one node takes any format
      {{"--nodes=1-1000000", "--mqtt", "localhost"}, 1, 1000000, std::nullopt},
      {{"--nodes", "5001-10000", "--format", "jsonl", "--rate", "2.5"}, 5001, 10000, 2.5},
      {{"--rate", "1000000"}, 1, 1, 1000000},
      {{"--rate", "0.0000116"}, 1, 1, 0.0000116},  // a period just under a day
  };
  for (const Case& c : cases) {
    const auto line = parse(c.args);
    ASSERT_EQ(line.action, sensornet::feed::CommandLine::Action::kRun) << line.text;
    EXPECT_EQ(line.options.firstNode, c.first);
    EXPECT_EQ(line.options.lastNode, c.last);
    EXPECT_EQ(line.options.rate, c.rate);
  }
}

TEST(FleetOptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"--nodes", "0", "--format", "jsonl"}, "--nodes: '0' is not N or FIRST-LAST"},
      {{"--nodes", "0-3", "--format", "jsonl"}, "--nodes: '0-3' is not"},
      {{"--nodes", "9-8", "--format", "jsonl"}, "--nodes: '9-8' is not"},
      {{"--nodes", "1000001", "--format", "jsonl"}, "--nodes: '1000001' is not"},
      {{"--nodes", "1-1000001", "--format", "jsonl"}, "--nodes: '1-1000001' is not"},
      {{"--nodes", "-5", "--format", "jsonl"}, "is not N or FIRST-LAST"},
      {{"--nodes", "3-", "--format", "jsonl"}, "--nodes: '3-' is not"},
      {{"--nodes", "1--3", "--format", "jsonl"}, "--nodes: '1--3' is not"},
      {{"--nodes", " 3", "--format", "jsonl"}, "is not N or FIRST-LAST"},
      {{"--nodes", "2"},
       "--nodes: text takes one node; several nodes take --format jsonl or "
       "--mqtt"},
      {{"--nodes", "4-5", "--format", "csv"}, "--nodes: csv takes one node"},
      {{"--rate", "5", "--period", "10"}, "--rate and --period both set the pace"},
      {{"--period", "10", "--rate", "5"}, "--rate and --period both set the pace"},
      {{"--rate", "0"}, "--rate: '0' is not a decimal number"},
      {{"--rate", "-1"}, "is not a decimal number"},
      {{"--rate", "1e3"}, "--rate: '1e3' is not"},
      {{"--rate", ".5"}, "--rate: '.5' is not"},
      {{"--rate", "5."}, "--rate: '5.' is not"},
      {{"--rate", "nan"}, "--rate: 'nan' is not"},
      {{"--rate", "inf"}, "--rate: 'inf' is not"},
      {{"--rate", ""}, "--rate: '' is not"},
      // one node below one data set a day, and above one a microsecond
      {{"--rate", "0.0000115"}, "giving each of the 1 nodes a period from 1 us to one day"},
      {{"--rate", "3000000"}, "giving each of the 1 nodes a period from 1 us to one day"},
      {{"--nodes", "4", "--format", "jsonl", "--rate", "9000000"}, "each of the 4 nodes"},
      {{"--nodes", "3", "--connections", "4", "--mqtt", "localhost"},
       "--connections: '4' is not a whole number from 1 to the 3 nodes of --nodes"},
      {{"--connections", "2", "--mqtt", "localhost"}, "from 1 to the 1 nodes"},
      {{"--nodes", "3", "--connections", "0", "--mqtt", "localhost"}, "--connections: '0' is not"},
      {{"--nodes", "3", "--connections", "x", "--mqtt", "localhost"}, "--connections: 'x' is not"},
      {{"--nodes", "3", "--connections", "2", "--format", "jsonl"},
       "--connections: only with --mqtt"},
      {{"--connect-rate", "5"}, "--connect-rate: only with --mqtt"},
      {{"--connect-rate", "0", "--mqtt", "localhost"},
       "--connect-rate: '0' is not a decimal number of connections a second above 0"},
      {{"--connect-rate", "0.0", "--mqtt", "localhost"}, "--connect-rate: '0.0' is not"},
      {{"--connect-rate", "-3", "--mqtt", "localhost"}, "--connect-rate: '-3' is not"},
      {{"--connect-rate", "2000000", "--mqtt", "localhost"}, "--connect-rate: '2000000' is not"},
  };
  // More connections than the hard open-file limit allows, less the descriptors kept for other
  // files (a fleet of a connection a node can be that large only below 1000064).
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_max < sensornet::fleet::kMaxNode + sensornet::feed::kReservedDescriptors) {
    const std::string beyond =
        std::to_string(limit.rlim_max - sensornet::feed::kReservedDescriptors + 1);
    cases.push_back({{"--nodes", beyond, "--connections", beyond, "--mqtt", "localhost"},
                     "--connections: " + beyond +
                         " connections need more open files than the limit of " +
                         std::to_string(limit.rlim_max)});
  }
  for (const Case& c : cases) {
    const auto line = parse(c.args);
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.action, sensornet::feed::CommandLine::Action::kUsageError);
    EXPECT_NE(line.text.find(c.says), std::string::npos);
  }
}

// The connections take one descriptor each, and the run keeps kReservedDescriptors for its other
// files: the hard open-file limit less those is the most --connections takes (one more is in the
// table above), and the soft limit is raised to the hard one.
TEST(FleetOptionsTest, ConnectionsWithinTheOpenFileLimit) {
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY ||
      limit.rlim_max > sensornet::fleet::kMaxNode + sensornet::feed::kReservedDescriptors)
    GTEST_SKIP() << "the hard limit lets every fleet have a connection a node";
  const std::uint64_t most = limit.rlim_max - sensornet::feed::kReservedDescriptors;
  const auto fits = parse({"--nodes", std::to_string(most), "--connections", std::to_string(most),
                           "--mqtt", "localhost"});
  EXPECT_EQ(fits.action, sensornet::feed::CommandLine::Action::kRun) << fits.text;
  EXPECT_EQ(fits.options.connections, most);
  // The soft limit is the hard one now.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
