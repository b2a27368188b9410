// SPDX-License-Identifier: MIT
// What a fleet check must refuse although every byte of it renders right: records of another run
// (stamped before this one, or between the wrong neighbours), retained at the broker, on another
// node's topic, stamped after they came, far beyond their node or longer than any record can be.
// The records are made here with the core's generation at chosen stamps, as the feed makes them,
// and handed to the verifier as a live subscription or a capture hands them. With two
// subscriptions (--subscribe-all), what each address delivered, lost, repeated or damaged, and the
// result files and merges that carry those counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "check/FleetReport.h"
#include "check/FleetVerifier.h"
#include "check/LiveOptions.h"
#include "check/Merge.h"
#include "check/ResultFile.h"
#include "check/Thresholds.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/Program.h"
#include "testing/CaseName.h"

namespace {

using sensornet::check::FleetCheckSettings;
using sensornet::check::FleetSummary;
using std::chrono::milliseconds;

constexpr std::uint32_t kSeed = 900;
constexpr std::uint64_t kCount = 6;
// This run starts at kStartMs; node j's data set i is stamped kStartMs + i s + (j - 1) * 0.5 s,
// and arrives 20 ms later.
constexpr std::int64_t kStartMs = 1'800'000'000'000;
constexpr std::int64_t kArrivalMs = 20;

// Node `node`'s record `seq` of fleet seed kSeed, stamped `stampMs`.
std::string recordAt(std::uint32_t node, std::uint64_t seq, std::int64_t stampMs) {
  const std::uint32_t seed = kSeed + node - 1;
  std::mt19937 engine(seed);
  auto data = std::make_unique<Notification>();
  for (std::uint64_t g = 0; g <= seq; ++g) data->generate(engine, milliseconds(stampMs));
  const sensornet::Criteria criteria = sensornet::programCriteria();
  std::string line;
  sensornet::appendJsonRecord(line, seq, seed, "N" + std::to_string(node), *data,
                              sensornet::kProgramSubscriber, criteria,
                              sensornet::findMatch(criteria, *data));
  return line;
}

std::int64_t stampOf(std::uint32_t node, std::uint64_t seq, std::int64_t startMs = kStartMs) {
  return startMs + static_cast<std::int64_t>(seq) * 1000 + (node - 1) * 500;
}

// One message as it reaches the verifier.
struct Message {
  std::string topic;  // empty: a line of a capture
  std::string payload;
  std::int64_t arrivalMs = 0;
  bool retained = false;
  std::uint32_t subscription = 0;  // the address it came through (--subscribe-all)
};

Message live(std::uint32_t node, std::uint64_t seq, std::int64_t stampMs) {
  return {"P/N" + std::to_string(node) + "/data", recordAt(node, seq, stampMs),
          stampMs + kArrivalMs, false};
}

// This run of nodes 1 and 2, seq 0 to kCount - 1, in the order the feed makes them.
std::vector<Message> genuineRun() {
  std::vector<Message> run;
  for (std::uint64_t seq = 0; seq < kCount; ++seq)
    for (std::uint32_t node = 1; node <= 2; ++node)
      run.push_back(live(node, seq, stampOf(node, seq)));
  return run;
}

// Where node `node`'s record `seq` stands in genuineRun().
std::size_t indexOf(std::uint32_t node, std::uint64_t seq) {
  return static_cast<std::size_t>(seq * 2 + node - 1);
}

FleetCheckSettings liveSettings() {
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 2;
  s.count = kCount;
  s.periodUs = 1000000;
  s.threads = 2;
  s.live = true;
  s.topicPrefix = "P";
  s.notBefore = milliseconds(kStartMs - 5000);
  s.stampedBeforeArrival = true;
  return s;
}

FleetSummary verify(const std::vector<Message>& messages, const FleetCheckSettings& s) {
  sensornet::check::FleetVerifier verifier(s);
  std::uint64_t line = 0;
  for (const Message& m : messages) {
    ++line;
    const sensornet::check::Origin origin{m.topic.empty() ? line : 0, m.topic, m.subscription};
    const auto arrival = std::chrono::system_clock::time_point(milliseconds(m.arrivalMs));
    if (m.retained) {
      verifier.retained(origin);
    } else {
      verifier.record(m.payload, origin, arrival);
    }
  }
  return verifier.finish();
}

struct Counts {
  std::uint64_t received = 0, verified = 0, missing = 0, duplicates = 0, outOfOrder = 0;
  std::uint64_t corrupt = 0, retained = 0, stale = 0, misrouted = 0, notReplayed = 0;
  int exit = 0;
};

struct TrustCase {
  const char* name;
  std::function<void(std::vector<Message>&, FleetCheckSettings&)> doctor;
  Counts expected;
  const char* firstShown = "";  // in the text summary, when not empty
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class FleetTrustTest : public ::testing::TestWithParam<TrustCase> {};

// Moves node 1's record `seq` after its record `after`.
void moveLater(std::vector<Message>& run, std::uint64_t seq, std::uint64_t after) {
  const Message m = run[indexOf(1, seq)];
  run.insert(run.begin() + static_cast<std::ptrdiff_t>(indexOf(1, after)) + 1, m);
  run.erase(run.begin() + static_cast<std::ptrdiff_t>(indexOf(1, seq)));
}

constexpr std::uint64_t kAll = 2 * kCount;

const TrustCase kCases[] = {
    {"a genuine run", [](auto&, auto&) {}, {.received = kAll, .verified = kAll}},
    {"a record late, within its neighbours",
     [](auto& run, auto&) { moveLater(run, 2, 4); },
     {.received = kAll, .verified = kAll, .outOfOrder = 1}},
    {"a gap filled by another run's record, stamped 26 s before this run's seq 0",
     [](auto& run, auto& s) {
       run.erase(run.begin() + static_cast<std::ptrdiff_t>(indexOf(1, 2)));
       Message other = live(1, 2, stampOf(1, 2, kStartMs - 28000));
       other.arrivalMs = stampOf(1, 5) + kArrivalMs;
       run.push_back(other);
       s.notBefore.reset();  // the neighbours alone refuse it
     },
     {.received = kAll, .verified = kAll - 1, .outOfOrder = 1, .corrupt = 1, .exit = 1},
     "N1 seq 2: time before that of the node's record below it"},
    {"a repeat of the last record stamped otherwise",
     [](auto& run, auto&) { run.push_back(live(2, kCount - 1, stampOf(2, kCount - 1) + 7)); },
     {.received = kAll + 1, .verified = kAll, .duplicates = 1, .corrupt = 1, .exit = 1},
     "N2 seq 5: time stamp of a repeat of generation 5 differs from its first"},
    {"a late record stamped after its upper neighbour",
     [](auto& run, auto&) {
       run.erase(run.begin() + static_cast<std::ptrdiff_t>(indexOf(1, 2)));
       run.push_back(live(1, 2, stampOf(1, 3) + 1));
     },
     {.received = kAll, .verified = kAll - 1, .outOfOrder = 1, .corrupt = 1, .exit = 1},
     "N1 seq 2: time after that of the node's record above it"},
    {"a capture (--keep-going) with a gap filled by another run's record",
     [](auto& run, auto& s) {
       run.erase(run.begin() + static_cast<std::ptrdiff_t>(indexOf(1, 2)));
       run.push_back(live(1, 2, stampOf(1, 2, kStartMs - 28000)));
       s.live = false;
       s.topicPrefix.clear();
       s.notBefore.reset();
       s.stampedBeforeArrival = false;
       for (Message& m : run) m.topic.clear();
     },
     {.received = kAll, .verified = kAll - 1, .outOfOrder = 1, .corrupt = 1, .exit = 1}},
    {"a stale queue: an earlier run before this one, this one short of its last",
     [](auto& run, auto&) {
       run.pop_back();
       std::vector<Message> old;
       for (std::uint64_t seq = 0; seq < kCount; ++seq)
         old.push_back(live(2, seq, stampOf(2, seq, kStartMs - 60000)));
       run.insert(run.begin(), old.begin(), old.end());
     },
     {.received = kAll - 1 + kCount,
      .verified = kAll - 1,
      .missing = 1,
      .stale = kCount,
      .exit = 1},
     "first stale message: topic \"P/N2/data\": N2 seq 0: stamped before the run's start"},
    {"virtual-clock records (1970) under the real clock",
     [](auto& run, auto&) {
       for (Message& m : run) m.payload = recordAt(1, 0, 0);
       run.resize(1);
     },
     {.received = 1, .missing = kAll, .stale = 1, .exit = 1}},
    {"a record stamped 6 s after it came",
     [](auto& run, auto&) { run[indexOf(2, 3)].arrivalMs -= 6000 + kArrivalMs; },
     {.received = kAll, .verified = kAll - 1, .corrupt = 1, .exit = 1},
     "N2 seq 3: time stamp more than 5 s after its arrival"},
    {"a record on another node's topic",
     [](auto& run, auto&) { run[indexOf(1, 4)].topic = "P/N2/data"; },
     {.received = kAll, .verified = kAll - 1, .missing = 1, .misrouted = 1, .exit = 1},
     R"(first misrouted message: topic "P/N2/data": N1 seq 4: not on its node's topic "P/N1/data")"},
    {"records on a topic of no node",
     [](auto& run, auto&) {
       for (Message& m : run) m.topic = "P/not-a-node/data";
     },
     {.received = kAll, .missing = kAll, .misrouted = kAll, .exit = 1}},
    {"a node's name with a leading zero in the topic",
     [](auto& run, auto&) { run[indexOf(2, 0)].topic = "P/N02/data"; },
     {.received = kAll, .verified = kAll - 1, .missing = 1, .misrouted = 1, .exit = 1}},
    {"a retained record besides the run",
     [](auto& run, auto&) {
       Message kept = live(1, 5, stampOf(1, 5));
       kept.retained = true;
       run.insert(run.begin(), kept);
     },
     {.received = kAll, .verified = kAll, .retained = 1, .exit = 1},
     R"(first retained message: topic "P/N1/data": retained at the broker)"},
    {"a retained record standing in for a lost one",
     [](auto& run, auto&) { run[indexOf(1, 5)].retained = true; },
     {.received = kAll - 1, .verified = kAll - 1, .missing = 1, .retained = 1, .exit = 1}},
    {"a record far beyond its node",
     [](auto& run, auto& s) {
       s.count.reset();
       s.maxReplay = 64;
       run.push_back(live(1, 70, stampOf(1, 70)));
     },
     {.received = kAll + 1, .verified = kAll, .corrupt = 1, .notReplayed = 1, .exit = 1},
     "N1 seq 70: not replayed: seq is 65 data sets from the nearest point of replay (seq 6)"},
    {"a first record far beyond its node",
     [](auto& run, auto& s) {
       s.count.reset();
       s.maxSeqAhead = 64;
       run = {live(1, 65, stampOf(1, 65)), live(2, 64, stampOf(2, 64))};
     },
     {.received = 2, .verified = 1, .corrupt = 1, .notReplayed = 1, .exit = 1},
     "N1 seq 65: seq is more than 64 beyond the node's 0"},
    {"a record longer than any genuine one",
     [](auto& run, auto&) {
       Message& m = run[indexOf(2, 1)];
       m.payload.insert(m.payload.size() - 1,
                        std::string(sensornet::check::FleetVerifier::kMaxMessage, ' '));
     },
     {.received = kAll, .verified = kAll - 1, .missing = 1, .corrupt = 1, .exit = 1},
     "longer than any genuine one can be (1048576)"},
    // --shard 0/2 of nodes 1-4: nodes 3 and 4 are the other part's, its to count and check, so
    // that two checker shards share one broker's topics without either calling the other's
    // records corrupt, and a merge counts each message once.
    {"another part's records on their own topics",
     [](auto& run, auto& s) {
       s.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
       for (std::uint64_t seq = 0; seq < kCount; ++seq)
         for (std::uint32_t node = 3; node <= 4; ++node)
           run.push_back(live(node, seq, stampOf(node, seq)));
       run.push_back(live(3, 1, stampOf(3, 1) + 9));  // even a damaged one is not ours
     },
     {.received = kAll, .verified = kAll}},
    {"another part's record on the topic of one of ours",
     [](auto& run, auto& s) {
       s.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
       Message m = live(3, 0, stampOf(3, 0));
       m.topic = "P/N1/data";
       run.push_back(m);
     },
     {.received = kAll + 1, .verified = kAll, .misrouted = 1, .exit = 1}},
    {"one of ours on another part's topic is that part's to count",
     [](auto& run, auto& s) {
       s.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
       run[indexOf(1, 4)].topic = "P/N3/data";
     },
     {.received = kAll - 1, .verified = kAll - 1, .missing = 1, .exit = 1}},
    {"a node beyond the whole fleet of a shard",
     [](auto& run, auto& s) {
       s.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
       run.push_back(live(5, 0, stampOf(5, 0)));
     },
     {.received = kAll + 1, .verified = kAll, .corrupt = 1, .exit = 1},
     "node N5 is not one of the fleet's N1-N2"},
    {"a shard's capture (--keep-going) with the other part's lines",
     [](auto& run, auto& s) {
       s.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
       for (std::uint64_t seq = 0; seq < kCount; ++seq)
         run.insert(run.begin() + static_cast<std::ptrdiff_t>(seq * 3),
                    live(3, seq, stampOf(3, seq)));
       s.live = false;
       s.topicPrefix.clear();
       s.notBefore.reset();
       s.stampedBeforeArrival = false;
       for (Message& m : run) m.topic.clear();
     },
     {.received = kAll, .verified = kAll}},
};

TEST_P(FleetTrustTest, CountsAndVerdict) {
  const TrustCase& c = GetParam();
  std::vector<Message> run = genuineRun();
  FleetCheckSettings s = liveSettings();
  c.doctor(run, s);
  const FleetSummary summary = verify(run, s);
  const Counts& e = c.expected;
  EXPECT_EQ(summary.received, e.received);
  EXPECT_EQ(summary.verified, e.verified);
  EXPECT_EQ(summary.missing, e.missing);
  EXPECT_EQ(summary.duplicates, e.duplicates);
  EXPECT_EQ(summary.outOfOrder, e.outOfOrder);
  EXPECT_EQ(summary.corrupt, e.corrupt);
  EXPECT_EQ(summary.retained, e.retained);
  EXPECT_EQ(summary.stale, e.stale);
  EXPECT_EQ(summary.misrouted, e.misrouted);
  EXPECT_EQ(summary.notReplayed, e.notReplayed);
  EXPECT_EQ(summary.exitCode(false), e.exit);
  const std::string text = sensornet::check::fleetSummaryText(summary, false);
  EXPECT_EQ(text.starts_with("ok: "), e.exit == 0) << text;
  EXPECT_NE(text.find(std::string(c.firstShown)), std::string::npos) << text;
  if (s.live) {
    EXPECT_NE(text.find("not of this run: " + std::to_string(e.retained) + " retained, " +
                        std::to_string(e.stale) + " stale, " + std::to_string(e.misrouted) +
                        " misrouted\n"),
              std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Forgeries, FleetTrustTest, ::testing::ValuesIn(kCases),
                         sensornet::testing::caseName<TrustCase>);

// A seq's stamp bounds narrow as the late records of a long gap come in any order: each must lie
// between the verified ones around it, whichever came first.
TEST(FleetTrustTest, LateRecordsOfOneGapNarrowItsBounds) {
  std::vector<Message> run;
  for (const std::uint64_t seq : {0, 5, 3, 1, 4, 2}) run.push_back(live(1, seq, stampOf(1, seq)));
  FleetCheckSettings s = liveSettings();
  s.lastNode = 1;
  FleetSummary summary = verify(run, s);
  EXPECT_EQ(summary.verified, kCount);
  EXPECT_EQ(summary.exitCode(false), 0);
  // Seq 2 stamped as seq 4: within 0 and 5, but after seq 3 which came before it.
  run.back() = live(1, 2, stampOf(1, 4));
  summary = verify(run, s);
  EXPECT_EQ(summary.corrupt, 1U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_EQ(summary.firstCorrupt->text.find("N1 seq 2: time after that of the node's record above"),
            0U)
      << summary.firstCorrupt->text;
}

// --subscribe-all through two addresses, A (subscription 0) and B (1): each record is expected
// once through each. What the verifier counts, worked out by hand from what each case lets
// through which address, and the verdict at QoS 1 with the case's --max-address-loss.
constexpr const char* kAddressA = "127.0.0.1:1883";
constexpr const char* kAddressB = "127.0.0.1:1884";

struct AddressCounts {
  std::uint64_t received = 0, lost = 0;
};

struct TwoAddressCase {
  const char* name;
  // The run through A and the run through B, to doctor; then they are interleaved, A first.
  std::function<void(std::vector<Message>& a, std::vector<Message>& b)> doctor;
  std::optional<std::uint64_t> maxAddressLoss;
  std::uint64_t received, verified, missing, duplicates, copies, corrupt;
  AddressCounts a, b;
  bool complete;
  int exit;
  const char* breached = "";  // a part of the breach, when not empty
  bool behind = false;        // B's run after all of A's instead of in turn
};

void PrintTo(const TwoAddressCase& c, std::ostream* os) { *os << c.name; }

class TwoAddressTest : public ::testing::TestWithParam<TwoAddressCase> {};

FleetCheckSettings twoAddressSettings() {
  FleetCheckSettings s = liveSettings();
  s.addresses = {kAddressA, kAddressB};
  return s;
}

// The runs through A and B, message by message in turn (what is left of the longer at the end).
std::vector<Message> interleaved(std::vector<Message> a, std::vector<Message> b,
                                 bool behind = false) {
  for (Message& m : b) m.subscription = 1;
  std::vector<Message> all;
  if (behind) {
    all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) all.push_back(a[i]);
    if (i < b.size()) all.push_back(b[i]);
  }
  return all;
}

void erase(std::vector<Message>& run, std::uint32_t node, std::uint64_t seq) {
  run.erase(run.begin() + static_cast<std::ptrdiff_t>(indexOf(node, seq)));
}

const TwoAddressCase kTwoAddressCases[] = {
    {"every record through both",
     [](auto&, auto&) {},
     {},
     2 * kAll,
     2 * kAll,
     0,
     0,
     kAll,
     0,
     {kAll, 0},
     {kAll, 0},
     true,
     0},
    // Reported, and no failure without a threshold: the record came through A.
    {"B loses one",
     [](auto&, auto& b) { erase(b, 1, 3); },
     {},
     2 * kAll - 1,
     2 * kAll - 1,
     0,
     0,
     kAll - 1,
     0,
     {kAll, 0},
     {kAll - 1, 1},
     false,
     0},
    {"B loses one, --max-address-loss 0",
     [](auto&, auto& b) { erase(b, 1, 3); },
     0,
     2 * kAll - 1,
     2 * kAll - 1,
     0,
     0,
     kAll - 1,
     0,
     {kAll, 0},
     {kAll - 1, 1},
     false,
     1,
     "--max-address-loss 0: 127.0.0.1:1884 lost 1 records"},
    {"B loses one, --max-address-loss 1",
     [](auto&, auto& b) { erase(b, 1, 3); },
     1,
     2 * kAll - 1,
     2 * kAll - 1,
     0,
     0,
     kAll - 1,
     0,
     {kAll, 0},
     {kAll - 1, 1},
     false,
     0},
    {"A and B lose one each, not the same",
     [](auto& a, auto& b) {
       erase(a, 2, 5);
       erase(b, 1, 0);
     },
     {},
     2 * kAll - 2,
     2 * kAll - 2,
     0,
     0,
     kAll - 2,
     0,
     {kAll - 1, 1},
     {kAll - 1, 1},
     false,
     0},
    // Missing through every address: missing, and no member's loss.
    {"both lose the same record",
     [](auto& a, auto& b) {
       erase(a, 2, 2);
       erase(b, 2, 2);
     },
     {},
     2 * kAll - 2,
     2 * kAll - 2,
     1,
     0,
     kAll - 1,
     0,
     {kAll - 1, 0},
     {kAll - 1, 0},
     false,
     1},
    // A second copy through the same address is the broker's duplicate, not a copy.
    {"A delivers one twice",
     [](auto& a, auto&) { a.push_back(a[indexOf(2, 4)]); },
     {},
     2 * kAll + 1,
     2 * kAll + 1,
     0,
     1,
     kAll,
     0,
     {kAll + 1, 0},
     {kAll, 0},
     true,
     0},
    {"B delivers one twice",
     [](auto&, auto& b) { b.push_back(b[indexOf(1, 1)]); },
     {},
     2 * kAll + 1,
     2 * kAll + 1,
     0,
     1,
     kAll,
     0,
     {kAll, 0},
     {kAll + 1, 0},
     true,
     0},
    // Nothing through B proves nothing of B, whatever the thresholds.
    {"B delivers nothing",
     [](auto&, auto& b) { b.clear(); },
     {},
     kAll,
     kAll,
     0,
     0,
     0,
     0,
     {kAll, 0},
     {0, kAll},
     false,
     1},
    // A's copy came first and is right; B's differs: every copy is verified.
    {"B's copy corrupt, after A's right one",
     [](auto&, auto& b) {
       std::string& p = b[indexOf(1, 2)].payload;
       p[p.size() / 2] = p[p.size() / 2] == '1' ? '2' : '1';
     },
     {},
     2 * kAll,
     2 * kAll - 1,
     0,
     0,
     kAll,
     1,
     {kAll, 0},
     {kAll, 0},
     true,
     1},
    // Every copy through B comes after A's whole run, far below its node's highest: neither
    // late nor a repeat.
    {"B a whole run behind A",
     [](auto&, auto&) {},
     {},
     2 * kAll,
     2 * kAll,
     0,
     0,
     kAll,
     0,
     {kAll, 0},
     {kAll, 0},
     true,
     0,
     "",
     true},
};

TEST_P(TwoAddressTest, CountsEachAddressApart) {
  const TwoAddressCase& c = GetParam();
  std::vector<Message> a = genuineRun();
  std::vector<Message> b = genuineRun();
  c.doctor(a, b);
  const FleetCheckSettings s = twoAddressSettings();
  sensornet::check::FleetVerifier verifier(s);
  for (const Message& m : interleaved(a, b, c.behind))
    verifier.record(m.payload, {0, m.topic, m.subscription},
                    std::chrono::system_clock::time_point(milliseconds(m.arrivalMs)));
  // Workers may still be verifying: complete() is looked at once finish() has waited for them.
  FleetSummary summary = verifier.finish();
  EXPECT_EQ(verifier.complete(), c.complete);
  EXPECT_EQ(summary.received, c.received);
  EXPECT_EQ(summary.verified, c.verified);
  EXPECT_EQ(summary.missing, c.missing);
  EXPECT_EQ(summary.duplicates, c.duplicates);
  EXPECT_EQ(summary.copies, c.copies);
  EXPECT_EQ(summary.corrupt, c.corrupt);
  EXPECT_EQ(summary.outOfOrder, 0U);
  ASSERT_EQ(summary.addresses.size(), 2U);
  EXPECT_EQ(summary.addresses[0].name, kAddressA);
  EXPECT_EQ(summary.addresses[1].name, kAddressB);
  EXPECT_EQ(summary.addresses[0].received, c.a.received);
  EXPECT_EQ(summary.addresses[0].lost, c.a.lost);
  EXPECT_EQ(summary.addresses[1].received, c.b.received);
  EXPECT_EQ(summary.addresses[1].lost, c.b.lost);
  sensornet::check::Thresholds t;
  t.maxAddressLoss = c.maxAddressLoss;
  EXPECT_EQ(sensornet::check::judge(summary, t, false, 1), c.exit);
  std::string breached;
  for (const std::string& text : summary.breached) breached += text + "\n";
  EXPECT_NE(breached.find(c.breached), std::string::npos) << breached;
  // The summaries carry the counts: the JSON one read back with nlohmann-json, the text by line.
  const auto j = nlohmann::json::parse(sensornet::check::fleetSummaryJson(summary));
  EXPECT_EQ(j.at("copies"), c.copies);
  EXPECT_EQ(j.at("addresses").at(1).at("address"), kAddressB);
  EXPECT_EQ(j.at("addresses").at(1).at("received"), c.b.received);
  EXPECT_EQ(j.at("addresses").at(1).at("lost"), c.b.lost);
  const std::string text = sensornet::check::fleetSummaryText(summary, false);
  EXPECT_EQ(text.starts_with("ok: "), c.exit == 0) << text;
  EXPECT_NE(text.find("address 127.0.0.1:1884: " + std::to_string(c.b.received) +
                      " records received, " + std::to_string(c.b.lost) + " lost"),
            std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(SubscribeAll, TwoAddressTest, ::testing::ValuesIn(kTwoAddressCases),
                         sensornet::testing::caseName<TwoAddressCase>);

// A share of the data sets as the limit, and a limit with no counts per address to hold to.
TEST(TwoAddressTest, ShareOfTheDataSetsAndNoCountsPerAddress) {
  std::vector<Message> b = genuineRun();
  erase(b, 1, 3);  // 1 of 12 data sets: 8.33 %
  FleetSummary summary = verify(interleaved(genuineRun(), b), twoAddressSettings());
  sensornet::check::Thresholds t;
  t.maxAddressLossPercent = 8.4;
  EXPECT_EQ(sensornet::check::judge(summary, t, false, 1), 0);
  t.maxAddressLossPercent = 8.3;
  EXPECT_EQ(sensornet::check::judge(summary, t, false, 1), 1);
  FleetSummary one = verify(genuineRun(), liveSettings());
  t.maxAddressLossPercent.reset();
  t.maxAddressLoss = 5;
  EXPECT_EQ(sensornet::check::judge(one, t, false, 1), 1);
  ASSERT_EQ(one.breached.size(), 1U);
  EXPECT_NE(one.breached[0].find("no count per address"), std::string::npos);
}

// The counts per address survive a result file and add up, address by address, over the
// shards of a fleet; shards of another list, or of one subscription, are not merged with them.
TEST(TwoAddressTest, ResultsMergeAddressByAddress) {
  using sensornet::check::NamedResult;
  using sensornet::check::ShardResult;
  std::vector<Message> b = genuineRun();
  erase(b, 2, 1);
  const FleetCheckSettings first = twoAddressSettings();
  // The second shard: nodes 3 and 4, their records through A only after B lost two of them.
  FleetCheckSettings second = first;
  second.firstNode = 3;
  second.lastNode = 4;
  std::vector<Message> run34;
  for (std::uint64_t seq = 0; seq < kCount; ++seq)
    for (std::uint32_t node = 3; node <= 4; ++node)
      run34.push_back(live(node, seq, stampOf(node, seq)));
  std::vector<Message> b34 = run34;
  b34.erase(b34.begin() + 5);
  b34.erase(b34.begin() + 2);
  const auto reread = [](const FleetCheckSettings& s, const FleetSummary& summary) {
    const std::string bytes =
        sensornet::check::resultJson(sensornet::check::shardResult(s, summary, 1));
    EXPECT_EQ(nlohmann::json::parse(bytes).at("version"), 2);
    auto read = sensornet::check::readResultJson(bytes);
    EXPECT_TRUE(std::holds_alternative<ShardResult>(read)) << std::get<std::string>(read);
    return std::get<ShardResult>(read);
  };
  const ShardResult r12 = reread(first, verify(interleaved(genuineRun(), b), first));
  const ShardResult r34 = reread(second, verify(interleaved(run34, b34), second));
  EXPECT_EQ(r12.summary.addresses[1].lost, 1U);
  EXPECT_EQ(r34.summary.copies, kAll - 2);
  auto merged = sensornet::check::mergeResults({{"a.json", r12}, {"b.json", r34}});
  ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(merged))
      << std::get<std::string>(merged);
  const FleetSummary& m = std::get<sensornet::check::Merged>(merged).summary;
  EXPECT_EQ(m.copies, 2 * kAll - 3);
  ASSERT_EQ(m.addresses.size(), 2U);
  EXPECT_EQ(m.addresses[0].received, 2 * kAll);
  EXPECT_EQ(m.addresses[0].lost, 0U);
  EXPECT_EQ(m.addresses[1].received, 2 * kAll - 3);
  EXPECT_EQ(m.addresses[1].lost, 3U);

  ShardResult otherList = r34;
  otherList.summary.addresses[1].name = "127.0.0.1:1885";
  auto refused = sensornet::check::mergeResults({{"a.json", r12}, {"c.json", otherList}});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find("addresses subscribed through"), std::string::npos);
  ShardResult single = r34;
  single.summary.addresses.clear();
  single.summary.copies = 0;
  EXPECT_TRUE(std::holds_alternative<std::string>(
      sensornet::check::mergeResults({{"a.json", r12}, {"d.json", single}})));

  // A file whose addresses do not add up to what it received is refused.
  auto j = nlohmann::json::parse(sensornet::check::resultJson(r12));
  j["subscriptions"]["addresses"][1]["received"] = kAll;
  auto read = sensornet::check::readResultJson(j.dump());
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_NE(std::get<std::string>(read).find("do not sum"), std::string::npos);
}

// Shards of --subscribe-all: each result holds its shard and its counts per address (both parts
// of version 2), and only the whole split merges, with the addresses summed.
TEST(TwoAddressTest, ShardsOfTwoAddressesMergeWhole) {
  using sensornet::check::ShardResult;
  FleetCheckSettings first = twoAddressSettings();
  first.shard = sensornet::fleet::Shard{0, 2, {1, 4}};
  FleetCheckSettings second = first;
  second.firstNode = 3;
  second.lastNode = 4;
  second.shard = sensornet::fleet::Shard{1, 2, {1, 4}};
  std::vector<Message> run34;
  for (std::uint64_t seq = 0; seq < kCount; ++seq)
    for (std::uint32_t node = 3; node <= 4; ++node)
      run34.push_back(live(node, seq, stampOf(node, seq)));
  std::vector<Message> b = genuineRun();
  erase(b, 2, 1);
  const auto reread = [](const FleetCheckSettings& s, const FleetSummary& summary) {
    const std::string bytes =
        sensornet::check::resultJson(sensornet::check::shardResult(s, summary, 1));
    const nlohmann::json j = nlohmann::json::parse(bytes);
    EXPECT_EQ(j.at("version"), 2);
    EXPECT_TRUE(j.at("fleet").contains("shard")) << bytes;
    EXPECT_TRUE(j.contains("subscriptions")) << bytes;
    auto read = sensornet::check::readResultJson(bytes);
    EXPECT_TRUE(std::holds_alternative<ShardResult>(read)) << std::get<std::string>(read);
    return std::get<ShardResult>(read);
  };
  // Both addresses carry every record of each part's nodes, the other part's too, which each
  // shard leaves alone.
  std::vector<Message> all = genuineRun();
  all.insert(all.end(), run34.begin(), run34.end());
  std::vector<Message> allB = b;
  allB.insert(allB.end(), run34.begin(), run34.end());
  const ShardResult r12 = reread(first, verify(interleaved(all, allB), first));
  const ShardResult r34 = reread(second, verify(interleaved(all, all), second));
  EXPECT_EQ(r12.summary.received, 2 * kAll - 1);
  EXPECT_EQ(r12.summary.addresses[1].lost, 1U);
  EXPECT_EQ(r34.summary.received, 2 * kAll);
  auto merged = sensornet::check::mergeResults({{"a.json", r12}, {"b.json", r34}});
  ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(merged))
      << std::get<std::string>(merged);
  const FleetSummary& m = std::get<sensornet::check::Merged>(merged).summary;
  EXPECT_EQ(m.verified, 4 * kAll - 1);  // every copy is checked
  EXPECT_EQ(m.missing, 0U);
  ASSERT_EQ(m.addresses.size(), 2U);
  EXPECT_EQ(m.addresses[1].lost, 1U);
  // One part alone says nothing of the other's nodes.
  auto alone = sensornet::check::mergeResults({{"a.json", r12}});
  ASSERT_TRUE(std::holds_alternative<std::string>(alone));
  EXPECT_NE(std::get<std::string>(alone).find("lack"), std::string::npos)
      << std::get<std::string>(alone);
}

}  // namespace

namespace {

// --since read against instants worked out with the standard library's calendar.
TEST(SinceTimeTest, SecondsAndIso8601WithTheirOffset) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year_month_day{year(y), month(mo), day(d)}).time_since_epoch() + hours(h) +
           minutes(mi) + seconds(s);
  };
  struct Case {
    const char* text;
    std::optional<DateTime::ClockReading> expected;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"1734400000", seconds(1734400000)},
      {"2026-12-17T09:30:00+03:00", at(2026, 12, 17, 6, 30, 0)},
      {"2026-12-17T06:30:00Z", at(2026, 12, 17, 6, 30, 0)},
      {"2026-12-17T01:00:00-05:30", at(2026, 12, 17, 6, 30, 0)},
      {"2026-12-16T18:17:52.674+03:00", at(2026, 12, 16, 15, 17, 52) + milliseconds(674)},
      {"2024-02-29T00:00:00.123456789Z", at(2024, 2, 29, 0, 0, 0) + nanoseconds(123456789)},
      {"2026-02-29T00:00:00Z", std::nullopt},             // no such day
      {"2026-12-17T09:30:00", std::nullopt},              // no offset
      {"2026-12-17T24:00:00Z", std::nullopt},             // no such hour
      {"2026-12-17T09:30:00.Z", std::nullopt},            // a point without digits
      {"2026-12-17T09:30:00.1234567890Z", std::nullopt},  // more than nanoseconds
      {"1970-01-01T00:00:00+00:01", std::nullopt},        // before 1970
      {"2026-12-17 09:30:00Z", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sensornet::check::parseSinceTime(c.text), c.expected);
  }
}

}  // namespace
