// SPDX-License-Identifier: MIT
// A node's replay: that a data set replayed on its own (on the head, from a checkpoint or from the
// seed) is the one a fresh engine of the node's seed draws in order, whatever the order of the
// seqs asked for; and where a replay starts and how far one message may make it go, worked out by
// hand from the checkpoints' spacing (every 128th generation, the last 3 kept).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "check/NodeReplay.h"
#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/Program.h"
#include "testing/CaseName.h"

namespace {

using sensornet::check::internal::NodeReplay;

static_assert(NodeReplay::kCheckpointEvery == 128 && NodeReplay::kCheckpoints == 3,
              "the hand-worked seqs below assume these");

// Criteria that match some data sets and not others, so that a match kept for the wrong seq shows.
const sensornet::Criteria kCriteria = {"Temperature > 55", "xxxx", "xxxx"};

// Data set k is stamped 250 ms after data set k - 1, from a fixed instant.
DateTime::ClockReading stampOf(std::uint64_t seq) {
  return std::chrono::seconds(1'700'000'000) +
         std::chrono::milliseconds(250) * static_cast<std::int64_t>(seq);
}

std::string rendered(std::uint64_t seq, std::uint32_t seed, const Notification& data,
                     const std::optional<sensornet::Match>& match) {
  std::string out;
  sensornet::appendJsonRecord(out, seq, seed, "N1", data, sensornet::kProgramSubscriber, kCriteria,
                              match);
  return out;
}

struct ReplayCase {
  const char* name;
  std::uint32_t fleetSeed;
  std::uint32_t node;
  std::vector<std::uint64_t> seqs;  // in the order asked for
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class NodeReplayTest : public ::testing::TestWithParam<ReplayCase> {};

// Each seq asked for renders to the bytes of the in-order replay, its match included; a seq at or
// beyond the head moves the head past it; every generation below the head is known as matched or
// not as the in-order replay has it.
TEST_P(NodeReplayTest, ADataSetReplayedAloneIsTheOneDrawnInOrder) {
  const ReplayCase& c = GetParam();
  const std::uint32_t seed = sensornet::fleet::nodeSeed(c.fleetSeed, c.node);
  const std::uint64_t last = *std::max_element(c.seqs.begin(), c.seqs.end());
  std::vector<std::string> expected(last + 1);
  std::vector<bool> matches(last + 1);
  {
    std::mt19937 engine(seed);
    auto data = std::make_unique<Notification>();
    for (std::uint64_t seq = 0; seq <= last; ++seq) {
      data->generate(engine, stampOf(seq));
      const std::optional<sensornet::Match> match = sensornet::findMatch(kCriteria, *data);
      matches[seq] = match.has_value();
      if (std::find(c.seqs.begin(), c.seqs.end(), seq) != c.seqs.end())
        expected[seq] = rendered(seq, seed, *data, match);
    }
  }
  // Without matches on both sides the test would not see a lost match.
  ASSERT_NE(std::count(matches.begin(), matches.end(), true), 0);
  ASSERT_NE(std::count(matches.begin(), matches.end(), false), 0);

  NodeReplay replay(seed);
  auto data = std::make_unique<Notification>();
  std::uint64_t head = 0;
  for (const std::uint64_t seq : c.seqs) {
    SCOPED_TRACE("seq " + std::to_string(seq) + " with the head at " + std::to_string(head));
    const std::optional<sensornet::Match> match =
        replay.generate(seq, stampOf(seq), kCriteria, *data);
    EXPECT_EQ(rendered(seq, seed, *data, match), expected[seq]);
    head = std::max(head, seq + 1);
    EXPECT_EQ(replay.next(), head);
  }
  for (std::uint64_t seq = 0; seq < replay.next(); ++seq)
    EXPECT_EQ(replay.matched(seq), matches[seq]) << seq;
}

const ReplayCase kReplayCases[] = {
    // Ahead to 400 leaves checkpoints at 128, 256 and 384; then on either side of each.
    {"seed 1 node 1, late records on either side of each checkpoint",
     1,
     1,
     {400, 0, 127, 128, 129, 255, 256, 383, 384, 399, 401, 130}},
    // At 700 the checkpoints are 384, 512 and 640 (128 and 256 dropped); at 768 one more drops
    // 384, and 768 itself then replays from its own checkpoint.
    {"seed 0 node 17, checkpoints dropped as the head moves on",
     0,
     17,
     {700, 100, 383, 384, 600, 640, 699, 768, 383, 767, 768, 512}},
    // The node's seed wraps: (2^32 - 1) + 999 mod 2^32.
    {"the largest fleet seed, node 1000", 0xFFFFFFFFU, 1000, {0, 1, 129, 128, 2, 300, 257, 256}},
    // The head's own seq, the one just below it and the same ones again.
    {"seed 42 node 3, the head and its neighbour repeated", 42, 3, {5, 6, 6, 5, 7, 5, 8}},
};

INSTANTIATE_TEST_SUITE_P(Seeds, NodeReplayTest, ::testing::ValuesIn(kReplayCases),
                         sensornet::testing::caseName<ReplayCase>);

// A replay whose head stands at `head`: made once for each head, shared by the cases (they only
// read it).
const NodeReplay& replayAt(std::uint64_t head) {
  static std::map<std::uint64_t, std::unique_ptr<NodeReplay>> made;
  auto& replay = made[head];
  if (!replay) {
    replay = std::make_unique<NodeReplay>(3);
    auto data = std::make_unique<Notification>();
    replay->advance(head, kCriteria, *data);
  }
  return *replay;
}

struct BoundCase {
  const char* name;
  std::uint64_t head;
  std::uint64_t seq;
  std::uint64_t maxSeqAhead;
  std::uint64_t maxReplay;
  std::uint64_t start;  // replayStart(seq)
  const char* why;      // whyNotReplayed(...); nullptr: none
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ReplayBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ReplayBoundTest, StartAndReason) {
  const BoundCase& c = GetParam();
  const NodeReplay& replay = replayAt(c.head);
  ASSERT_EQ(replay.next(), c.head);
  EXPECT_EQ(replay.replayStart(c.seq), c.start);
  const std::optional<std::string> why = replay.whyNotReplayed(c.seq, c.maxSeqAhead, c.maxReplay);
  if (c.why == nullptr) {
    EXPECT_EQ(why, std::nullopt);
  } else {
    EXPECT_EQ(why, std::optional<std::string>(c.why));
  }
}

// With the head at 1000 the checkpoints are 640, 768 and 896.
const BoundCase kBoundCases[] = {
    {"a first record at the reach ahead", 0, 64, 64, 4096, 0, nullptr},
    {"a first record one beyond the reach ahead", 0, 65, 64, 4096, 0,
     "seq is more than 64 beyond the node's 0"},
    {"after the first, the reach ahead no longer counts", 1000, 1063, 0, 64, 1000, nullptr},
    {"on the head", 1000, 1000, 64, 64, 1000, nullptr},
    {"ahead of the head by the most a message may ask", 1000, 1063, 64, 64, 1000, nullptr},
    {"ahead of the head by one more", 1000, 1064, 64, 64, 1000,
     "not replayed: seq is 65 data sets from the nearest point of replay (seq 1000), more than "
     "the 64 one message may ask for"},
    {"the data set below the head", 1000, 999, 64, 4096, 896, nullptr},
    {"on the newest checkpoint", 1000, 896, 64, 1, 896, nullptr},
    {"just below the newest checkpoint", 1000, 895, 64, 128, 768, nullptr},
    {"just below the newest checkpoint, a bound one short", 1000, 895, 64, 127, 768,
     "not replayed: seq is 128 data sets from the nearest point of replay (seq 768), more than "
     "the 127 one message may ask for"},
    {"on the oldest kept checkpoint", 1000, 640, 64, 1, 640, nullptr},
    {"on a dropped checkpoint: from the seed", 1000, 512, 64, 4096, 0, nullptr},
    {"below every kept checkpoint, beyond the bound", 1000, 639, 64, 639, 0,
     "not replayed: seq is 640 data sets from the nearest point of replay (seq 0), more than the "
     "639 one message may ask for"},
    // The checkpoint of generation 128 is kept when generation 128 is made, not before.
    {"head 128: no checkpoint yet", 128, 127, 64, 4096, 0, nullptr},
    {"head 129: the first checkpoint", 129, 128, 64, 4096, 128, nullptr},
};

INSTANTIATE_TEST_SUITE_P(HandWorked, ReplayBoundTest, ::testing::ValuesIn(kBoundCases),
                         sensornet::testing::caseName<BoundCase>);

// The end of a live check counts missing notifications by advancing each node's head; a second
// signal cuts that short. A cut asked for before the first generation leaves the head where it is
// and says so; a head already at the end has nothing to cut and says it got there; an advance
// after a cut goes on to the same matches as one never cut.
TEST(NodeReplayCutTest, ACutAdvanceStopsWhereItIsAndResumes) {
  const std::uint32_t seed = sensornet::fleet::nodeSeed(42, 7);
  constexpr std::uint64_t kEnd = 40;
  auto data = std::make_unique<Notification>();
  NodeReplay whole(seed);
  ASSERT_TRUE(whole.advance(kEnd, kCriteria, *data));
  std::stop_source cut;
  cut.request_stop();
  NodeReplay replay(seed);
  replay.generate(2, stampOf(2), kCriteria, *data);
  EXPECT_FALSE(replay.advance(kEnd, kCriteria, *data, cut.get_token()));
  EXPECT_EQ(replay.next(), 3U);
  EXPECT_TRUE(replay.advance(kEnd, kCriteria, *data));
  EXPECT_EQ(replay.next(), kEnd);
  EXPECT_TRUE(replay.advance(kEnd, kCriteria, *data, cut.get_token()));
  EXPECT_TRUE(replay.advance(1, kCriteria, *data, cut.get_token()));
  for (std::uint64_t seq = 0; seq < kEnd; ++seq)
    EXPECT_EQ(replay.matched(seq), whole.matched(seq)) << seq;
}

}  // namespace
