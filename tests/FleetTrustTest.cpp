// SPDX-License-Identifier: MIT
// What a fleet check must refuse although every byte of it renders right: records of another run
// (stamped before this one, or between the wrong neighbours), retained at the broker, on another
// node's topic, stamped after they came, far beyond their node or longer than any record can be.
// The records are made here with the core's generation at chosen stamps, as the feed makes them,
// and handed to the verifier as a live subscription or a capture hands them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check/FleetReport.h"
#include "check/FleetVerifier.h"
#include "check/LiveOptions.h"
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
    const sensornet::check::Origin origin{m.topic.empty() ? line : 0, m.topic};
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
