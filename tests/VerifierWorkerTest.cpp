// SPDX-License-Identifier: MIT
// A fleet check's worker: the counts a progress line reads while records still come (the seqs
// missing so far, below the node's highest received, and with a count the distinct seqs
// received), after each arrival of a node's records in a chosen order, worked out by hand; and
// what the node lost once the worker has ended. The records are the feed's own (its library, in
// process); the worker verifies them against its replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check/FleetVerifier.h"
#include "check/HandOff.h"
#include "check/VerifierWorker.h"
#include "feed/FeedOptions.h"
#include "src/Fleet.h"
#include "testing/CaseName.h"
#include "testing/FeedRun.h"

namespace {

using sensornet::check::FleetCheckSettings;
using sensornet::check::FleetMessage;
using sensornet::check::internal::LiveCounts;
using sensornet::check::internal::VerifierWorker;

constexpr std::uint32_t kSeed = 5;
constexpr std::uint64_t kCount = 8;

// Node 1's records 0 to kCount - 1 under the virtual clock.
const std::vector<std::string>& records() {
  static const std::vector<std::string> lines = [] {
    sensornet::feed::FeedOptions o;
    o.firstNode = 1;
    o.lastNode = 1;
    o.count = kCount;
    o.clock = sensornet::fleet::Clock::kVirtual;
    o.periodMs = 100;
    o.format = sensornet::feed::Format::kJsonLines;
    std::vector<std::string> out;
    std::istringstream in(sensornet::testing::runFeedToText(o, kSeed));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  return lines;
}

struct Arrival {
  std::uint64_t seq;
  bool corrupt = false;  // its bytes changed past the fixed start, which stays readable
};

struct Expected {
  std::uint64_t gaps;      // missing so far
  std::uint64_t complete;  // distinct seqs below the count (0 without one)
  std::uint64_t verified;
};

struct WorkerCase {
  const char* name;
  bool counted;                   // with --count kCount
  std::vector<Arrival> arrivals;  // in order
  std::vector<Expected> after;    // after each arrival
  std::uint64_t lost;             // what loss() gives at the end
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class VerifierWorkerTest : public ::testing::TestWithParam<WorkerCase> {};

FleetCheckSettings settingsOf(const WorkerCase& c) {
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 1;
  if (c.counted) s.count = kCount;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.periodUs = 100000;
  s.seed = kSeed;
  return s;
}

void pushArrival(VerifierWorker& worker, const Arrival& a, std::uint64_t index) {
  FleetMessage m;
  m.kind = FleetMessage::Kind::kRecord;
  m.node = 1;
  m.fleetSeed = kSeed;
  m.seq = a.seq;
  m.index = index;
  m.line = index + 1;
  m.bytes = records().at(a.seq);
  if (a.corrupt) {
    // The first digit of the first pressure, another digit.
    char& digit = m.bytes.at(m.bytes.find(R"("pressure":[)") + 12);
    ASSERT_TRUE(digit >= '0' && digit <= '9') << m.bytes;
    digit = digit == '9' ? '1' : static_cast<char>(digit + 1);
  }
  m.keepHead(sensornet::fleet::readRecordHead(m.bytes), m.bytes);
  m.arrival = std::chrono::system_clock::now();
  worker.push(m);
}

// The counts after arrival i are read from a worker that was handed arrivals 0..i and has ended:
// no wait on the worker's thread but its own end.
TEST_P(VerifierWorkerTest, CountsAfterEachArrival) {
  const WorkerCase& c = GetParam();
  ASSERT_EQ(c.after.size(), c.arrivals.size());
  const FleetCheckSettings s = settingsOf(c);
  for (std::size_t n = 1; n <= c.arrivals.size(); ++n) {
    SCOPED_TRACE("after " + std::to_string(n) + " arrivals");
    VerifierWorker worker(s, 1, std::size_t{1} << 20);
    for (std::size_t i = 0; i < n; ++i) pushArrival(worker, c.arrivals[i], i);
    worker.finish();
    const LiveCounts& counts = worker.counts();
    const Expected& e = c.after[n - 1];
    EXPECT_EQ(LiveCounts::get(counts.gaps), e.gaps);
    EXPECT_EQ(LiveCounts::get(counts.complete), e.complete);
    EXPECT_EQ(LiveCounts::get(counts.verified), e.verified);
    if (n == c.arrivals.size()) {
      EXPECT_EQ(worker.loss(1, kSeed, false).records.missing, c.lost);
    }
  }
}

const WorkerCase kCases[] = {
    {"in order", false, {{0}, {1}, {2}}, {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}}, 0},
    // 0 then 4 leaves 1, 2 and 3 missing so far; each late one takes one off.
    {"a skip that late records fill",
     false,
     {{0}, {4}, {2}, {1}, {3}},
     {{0, 0, 1}, {3, 0, 2}, {2, 0, 3}, {1, 0, 4}, {0, 0, 5}},
     0},
    // Without a count the node's range starts at its lowest seq: a late first one widens it.
    {"a lower seq widens the range without a count", false, {{3}, {1}}, {{0, 0, 1}, {1, 0, 2}}, 1},
    // With a count the range starts at 0 from the first record on.
    {"the range starts at 0 with a count", true, {{3}, {1}}, {{3, 1, 1}, {2, 2, 2}}, kCount - 2},
    {"repeats change nothing",
     true,
     {{0}, {2}, {2}, {0}},
     {{0, 1, 1}, {1, 2, 2}, {1, 2, 3}, {1, 2, 4}},
     kCount - 2},
    // A corrupt record whose seq was read is no longer missing, verified or not.
    {"a corrupt record fills its seq",
     true,
     {{0}, {2, true}, {1}},
     {{0, 1, 1}, {1, 2, 1}, {0, 3, 2}},
     kCount - 3},
};

INSTANTIATE_TEST_SUITE_P(Orders, VerifierWorkerTest, ::testing::ValuesIn(kCases),
                         sensornet::testing::caseName<WorkerCase>);

// The workers of --threads 0, worked out by hand: live, one per 5,000 records a second of the
// rate (nodes * 10^6 / period), rounded up, between 1 and the cores; offline, or without a pause,
// one per core.
struct WorkersCase {
  const char* name;
  bool live;
  std::uint32_t nodes;
  std::uint64_t periodUs;
  unsigned cores;
  unsigned workers;
};

class DefaultWorkersTest : public ::testing::TestWithParam<WorkersCase> {};

TEST_P(DefaultWorkersTest, FollowTheRateLive) {
  const WorkersCase& c = GetParam();
  FleetCheckSettings s;
  s.live = c.live;
  s.firstNode = 1;
  s.lastNode = c.nodes;
  s.periodUs = c.periodUs;
  EXPECT_EQ(sensornet::check::defaultFleetWorkers(s, c.cores), c.workers);
}

const WorkersCase kWorkersCases[] = {
    {"offline one per core", false, 1000, 1000000, 8, 8},
    {"live 1000 a second one", true, 1000, 1000000, 8, 1},
    {"live 5000 a second still one", true, 5000, 1000000, 8, 1},
    {"live 5001 a second two", true, 5001, 1000000, 8, 2},
    {"live 20000 a second by the period four", true, 1000, 50000, 8, 4},
    {"live a million nodes at most the cores", true, 1000000, 1000000, 8, 8},
    {"live without a pause one per core", true, 1000, 0, 8, 8},
    {"live on one core", true, 1000000, 1000000, 1, 1},
    {"live a third of a record a second rounds up to one", true, 1, 3000000, 8, 1},
};

INSTANTIATE_TEST_SUITE_P(Rates, DefaultWorkersTest, ::testing::ValuesIn(kWorkersCases),
                         sensornet::testing::caseName<WorkersCase>);

}  // namespace
