// SPDX-License-Identifier: MIT
// The fleet check of templated records in process: records rendered here from the node's seed by
// the template library, as the feed renders them, and handed to a FleetVerifier as a live
// subscription (the topic names the node) or a capture (the place or the record's {{node}} does)
// hands them. What each kind of template lets the checker count (a record's own seq, or the
// order of arrival with its look-ahead), and every way a wrong record could pass for a right
// one: another node's record on a topic, an earlier seq's bytes again, a doctored value (shown at
// its JSON path), a record beyond the look-ahead, a wrong instant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/FleetVerifier.h"
#include "check/TemplateDifference.h"
#include "check/TemplateVerifier.h"
#include "src/Fleet.h"
#include "templates/RecordTemplate.h"
#include "templates/TopicTemplate.h"
#include "testing/CaseName.h"

namespace {

using sensornet::check::FleetCheckSettings;
using sensornet::check::FleetSummary;
using sensornet::check::FleetVerifier;
using sensornet::check::Origin;
using sensornet::templates::RecordTemplate;
using sensornet::templates::TemplateError;
using sensornet::templates::TopicTemplate;

constexpr std::uint32_t kSeed = 4242;
constexpr std::uint32_t kNodes = 3;
constexpr const char* kPrefix = "plant";

// Neither seq, node nor instant: only the order of arrival tells the data sets apart.
constexpr const char* kAnonymous =
    R"({"temperature":"{{walk(20, 0.5, -40, 85, 2)}}",)"
    R"("gps":{"lat":"{{uniform(-90, 90, 5)}}","lon":"{{uniform(-180, 180, 5)}}"},)"
    R"("door":"{{bool(0.5)}}","state":"{{choice(\"idle\", \"run\", \"stop\")}}"})";
// Its own seq, node and instant.
constexpr const char* kCarried =
    R"({"n":"{{node}}","i":"{{seq}}","t":"{{epoch_ms}}","v":"{{normal(0, 1, 3)}}",)"
    R"("w":"{{walk(0, 1, -5, 5)}}"})";

RecordTemplate parsed(const char* document) {
  TemplateError error;
  std::optional<RecordTemplate> t = RecordTemplate::parse(document, error);
  EXPECT_TRUE(t) << error.message();
  return std::move(*t);
}

// Node `node`'s data set `seq` under the virtual clock of a 1 s period over kNodes nodes:
// kSeed * 1000 + seq * 1000 + (node - 1) * 1000 / kNodes milliseconds (the feed's spread).
std::int64_t virtualMs(std::uint32_t node, std::uint64_t seq) {
  return std::int64_t{kSeed} * 1000 + static_cast<std::int64_t>(seq) * 1000 +
         (node - 1) * 1000 / kNodes;
}

// The record of node `node`'s data set `seq`: the template rendered from the node's own seed,
// one data set after another as the feed renders them.
std::string recordOf(const RecordTemplate& t, std::uint32_t node, std::uint64_t seq,
                     std::optional<std::int64_t> epochMs = std::nullopt) {
  sensornet::templates::TemplateState state = t.start(sensornet::fleet::nodeSeed(kSeed, node));
  std::string out;
  for (std::uint64_t at = 0; at <= seq; ++at)
    t.render(out, state, {node, at, at == seq && epochMs ? *epochMs : virtualMs(node, at)});
  return out;
}

const std::string kTopicShape = "site/{j}/{prefix}-telemetry";
std::string topicOf(std::uint32_t node) {
  return "site/" + std::to_string(node) + "/" + kPrefix + "-telemetry";
}

FleetCheckSettings settingsFor(const RecordTemplate& t, bool live) {
  FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = kNodes;
  s.seed = kSeed;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.periodUs = 1000000;
  s.threads = 2;
  s.live = live;
  s.topicPrefix = kPrefix;
  std::string error;
  s.recordTopic = TopicTemplate::parse(kTopicShape, error);
  EXPECT_TRUE(s.recordTopic) << error;
  s.recordTemplate = std::make_shared<const RecordTemplate>(t);
  return s;
}

const auto kArrival = std::chrono::system_clock::time_point(std::chrono::milliseconds(1));

// What a live subscription delivers, in order.
struct Delivery {
  Delivery(std::uint32_t node, std::uint64_t seq, std::uint32_t topicNode = 0,
           std::string bytes = {})
      : node(node), seq(seq), topicNode(topicNode), bytes(std::move(bytes)) {}
  std::uint32_t node;       // the record rendered is this node's...
  std::uint64_t seq;        // ...data set
  std::uint32_t topicNode;  // the topic it comes on: its own node's when 0
  std::string bytes;        // when set, these bytes instead
};

FleetSummary deliver(const RecordTemplate& t, const std::vector<Delivery>& deliveries,
                     FleetCheckSettings settings) {
  FleetVerifier verifier(settings);
  for (const Delivery& d : deliveries) {
    const std::string topic = topicOf(d.topicNode != 0 ? d.topicNode : d.node);
    const std::string bytes = d.bytes.empty() ? recordOf(t, d.node, d.seq) : d.bytes;
    verifier.record(bytes, Origin{0, topic, 0}, kArrival);
  }
  return verifier.finish();
}

std::vector<Delivery> node1(std::initializer_list<std::uint64_t> seqs) {
  std::vector<Delivery> d;
  for (std::uint64_t seq : seqs) d.push_back({1, seq});
  return d;
}

struct ArrivalCase {
  const char* name;
  std::vector<Delivery> deliveries;
  std::optional<std::uint64_t> count;
  std::uint64_t verified, missing, duplicates, outOfOrder, corrupt;
  std::vector<std::uint64_t> lost;  // node 1's first missing seqs
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class ArrivalOrder : public ::testing::TestWithParam<ArrivalCase> {};

// A template without {{seq}}: the data set of a record is found by the order of arrival on its
// node's topic, the next expected first, then up to kTemplateLookAhead beyond and as many behind.
TEST_P(ArrivalOrder, CountsWhatBecameOfEachDataSet) {
  const ArrivalCase& c = GetParam();
  const RecordTemplate t = parsed(kAnonymous);
  ASSERT_FALSE(t.carriesSeq());
  FleetCheckSettings s = settingsFor(t, /*live=*/true);
  s.count = c.count;
  s.firstNode = s.lastNode = 1;
  const FleetSummary summary = deliver(t, c.deliveries, s);
  EXPECT_EQ(summary.received, c.deliveries.size());
  EXPECT_EQ(summary.verified, c.verified);
  EXPECT_EQ(summary.missing, c.missing);
  EXPECT_EQ(summary.duplicates, c.duplicates);
  EXPECT_EQ(summary.outOfOrder, c.outOfOrder);
  EXPECT_EQ(summary.corrupt, c.corrupt);
  EXPECT_EQ(summary.misrouted, 0U);
  if (c.lost.empty()) {
    EXPECT_TRUE(summary.losses.empty());
  } else {
    ASSERT_EQ(summary.losses.size(), 1U);
    EXPECT_EQ(summary.losses[0].firstSeqs, c.lost);
  }
  EXPECT_EQ(summary.exitCode(false), c.missing + c.corrupt > 0 ? 1 : 0);
}

std::vector<Delivery> withGarbage() {
  std::vector<Delivery> d = node1({0});
  d.push_back({1, 0, 0, R"({"temperature":1})"});
  for (std::uint64_t seq : {1, 2}) d.push_back({1, seq});
  return d;
}

// Node 1's seqs from `first` up to (not including) `end`, after `before`.
std::vector<Delivery> node1Range(std::vector<Delivery> before, std::uint64_t first,
                                 std::uint64_t end) {
  for (std::uint64_t seq = first; seq < end; ++seq) before.push_back({1, seq});
  return before;
}

// Across the replay's checkpoints (every 64 data sets): 60-70 lost, found by 71 at 11 ahead;
// then 71 again, 30 data sets later, found behind from a checkpoint.
std::vector<Delivery> acrossCheckpoints() {
  std::vector<Delivery> d = node1Range(node1Range({}, 0, 60), 71, 101);
  d.push_back({1, 71});
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Template, ArrivalOrder,
    ::testing::Values(
        ArrivalCase{"in order", node1({0, 1, 2, 3, 4}), std::nullopt, 5, 0, 0, 0, 0, {}},
        ArrivalCase{
            "one lost found by the next", node1({0, 1, 2, 4, 5}), std::nullopt, 5, 1, 0, 0, 0, {3}},
        ArrivalCase{"the first lost", node1({1, 2}), 3, 2, 1, 0, 0, 0, {0}},
        ArrivalCase{"the last lost under a count", node1({0, 1, 2}), 4, 3, 1, 0, 0, 0, {3}},
        // An earlier seq's bytes again: a duplicate, never taken for the next data set, which
        // is still found as itself.
        ArrivalCase{"an earlier seq's bytes again",
                    node1({0, 1, 2, 1, 3}),
                    std::nullopt,
                    5,
                    0,
                    1,
                    0,
                    0,
                    {}},
        ArrivalCase{"the last one again", node1({0, 1, 1, 2}), std::nullopt, 4, 0, 1, 0, 0, {}},
        // Taken as lost when 3 came, then found behind: out of order, no longer missing.
        ArrivalCase{"one late", node1({0, 1, 3, 2, 4}), std::nullopt, 5, 0, 0, 1, 0, {}},
        ArrivalCase{"a loss of exactly the look-ahead",
                    node1({0, 33, 34}),
                    std::nullopt,
                    3,
                    32,
                    0,
                    0,
                    0,
                    {1, 2, 3, 4, 5}},
        // 34 lost: beyond the look-ahead the record is corrupt and the next expected stays, so
        // the records after it are verified still.
        ArrivalCase{"beyond the look-ahead", node1({0, 35, 1, 2}), std::nullopt, 3, 0, 0, 0, 1, {}},
        ArrivalCase{"a record of no data set", withGarbage(), std::nullopt, 3, 0, 0, 0, 1, {}},
        ArrivalCase{"beyond the count", node1({0, 1, 2, 3}), 3, 3, 0, 0, 0, 1, {}},
        ArrivalCase{"across the checkpoints",
                    acrossCheckpoints(),
                    std::nullopt,
                    91,
                    11,
                    1,
                    0,
                    0,
                    {60, 61, 62, 63, 64}}),
    sensornet::testing::caseName<ArrivalCase>);

// Another node's genuine record on node 1's topic: node 1's replay renders other values, so it
// is corrupt and takes no seq of node 1; node 1's own records are verified as before.
TEST(TemplateCheck, AnotherNodesRecordOnATopicIsCorrupt) {
  const RecordTemplate t = parsed(kAnonymous);
  const FleetSummary summary =
      deliver(t, {{1, 0}, {2, 1, /*topicNode=*/1}, {2, 0}, {1, 1}, {2, 1}}, settingsFor(t, true));
  EXPECT_EQ(summary.received, 5U);
  EXPECT_EQ(summary.verified, 4U);
  EXPECT_EQ(summary.corrupt, 1U);
  EXPECT_EQ(summary.duplicates, 0U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_EQ(summary.firstCorrupt->origin.topic, topicOf(1));
  EXPECT_EQ(summary.exitCode(false), 1);
}

// A topic the template does not write (the built-in one, a node past the fleet's, a leading
// zero) is misrouted, as a foreign topic is for the built-in records.
TEST(TemplateCheck, ForeignTopicsAreMisrouted) {
  const RecordTemplate t = parsed(kAnonymous);
  FleetVerifier verifier(settingsFor(t, true));
  const std::string record = recordOf(t, 1, 0);
  for (const std::string topic : {"plant/N1/data", "site/01/plant-telemetry",
                                  "site/1/other-telemetry", "site/1/plant-telemetry/x"})
    verifier.record(record, Origin{0, topic, 0}, kArrival);
  const FleetSummary summary = verifier.finish();
  EXPECT_EQ(summary.misrouted, 4U);
  EXPECT_EQ(summary.verified, 0U);
  EXPECT_EQ(summary.exitCode(false), 1);
}

// A template whose records carry their seq: duplicates and order from the seq itself, and the
// seq is proven with the rest of the record.
TEST(TemplateCheck, ACarriedSeqCountsDuplicatesAndOrder) {
  const RecordTemplate t = parsed(kCarried);
  ASSERT_TRUE(t.carriesSeq() && t.carriesNode() && t.carriesInstant());
  FleetCheckSettings s = settingsFor(t, true);
  s.count = 5;
  const FleetSummary summary = deliver(t,
                                       {{1, 0},
                                        {1, 2},
                                        {1, 1},
                                        {1, 2},
                                        {1, 4},
                                        {2, 0},
                                        {2, 1},
                                        {2, 2},
                                        {2, 3},
                                        {2, 4},
                                        {3, 0},
                                        {3, 1},
                                        {3, 2},
                                        {3, 3},
                                        {3, 4}},
                                       s);
  EXPECT_EQ(summary.verified, 15U);
  EXPECT_EQ(summary.duplicates, 1U);
  EXPECT_EQ(summary.outOfOrder, 1U);
  EXPECT_EQ(summary.missing, 1U);  // node 1's seq 3
  ASSERT_EQ(summary.losses.size(), 1U);
  EXPECT_EQ(summary.losses[0].node, 1U);
  EXPECT_EQ(summary.losses[0].firstSeqs, std::vector<std::uint64_t>{3});
  EXPECT_EQ(summary.corrupt, 0U);
}

// With {{seq}}, records far behind the head are replayed from the newest checkpoint at or below
// them, or from the seed: 10 and 150 withheld, then sent after 299, both verified out of order.
TEST(TemplateCheck, LateRecordsAreReplayedFromCheckpoints) {
  const RecordTemplate t = parsed(kCarried);
  std::vector<Delivery> d;
  for (std::uint64_t seq = 0; seq < 300; ++seq)
    if (seq != 10 && seq != 150) d.push_back({1, seq});
  d.push_back({1, 150});
  d.push_back({1, 10});
  FleetCheckSettings s = settingsFor(t, true);
  s.firstNode = s.lastNode = 1;
  const FleetSummary summary = deliver(t, d, s);
  EXPECT_EQ(summary.verified, 300U);
  EXPECT_EQ(summary.outOfOrder, 2U);
  EXPECT_EQ(summary.missing, 0U);
  EXPECT_EQ(summary.corrupt, 0U);
}

// The record's own {{node}} naming another node of the fleet than its topic: misrouted, as a
// built-in record on another node's topic.
TEST(TemplateCheck, ACarriedNodeOnAnotherNodesTopicIsMisrouted) {
  const RecordTemplate t = parsed(kCarried);
  const FleetSummary summary = deliver(t, {{1, 0}, {2, 0, /*topicNode=*/3}}, settingsFor(t, true));
  EXPECT_EQ(summary.verified, 1U);
  EXPECT_EQ(summary.misrouted, 1U);
  EXPECT_EQ(summary.exitCode(false), 1);
}

// The first byte that differs, shown at its JSON path with the two values, both read here from
// the text without the checker's own reading.
TEST(TemplateCheck, ADoctoredValueIsShownAtItsPath) {
  const RecordTemplate t = parsed(kAnonymous);
  std::string doctored = recordOf(t, 1, 2);
  const std::size_t at = doctored.find(R"("lat":)") + 6;
  const std::size_t end = doctored.find(',', at);
  const std::string original = doctored.substr(at, end - at);
  const std::string forged = original[0] == '-' ? "-999.5" : "999.5";
  doctored.replace(at, end - at, forged);
  // Still JSON, and only lat changed.
  const auto genuine = nlohmann::json::parse(recordOf(t, 1, 2));
  auto read = nlohmann::json::parse(doctored);
  EXPECT_EQ(read["gps"]["lat"].get<double>(), std::stod(forged));
  read["gps"]["lat"] = genuine["gps"]["lat"];
  EXPECT_EQ(read, genuine);

  const FleetSummary summary =
      deliver(t, {{1, 0}, {1, 1}, {1, 2, 0, doctored}, {1, 2}, {1, 3}}, settingsFor(t, true));
  EXPECT_EQ(summary.verified, 4U);
  EXPECT_EQ(summary.corrupt, 1U);
  EXPECT_EQ(summary.missing, 0U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_NE(summary.firstCorrupt->text.find("N1 seq 2: differs at $.gps.lat: expected " + original +
                                            ", got " + forged),
            std::string::npos)
      << summary.firstCorrupt->text;
}

struct DifferenceCase {
  const char* name;
  std::string expected, got, shown;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }

class Difference : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(Difference, ShowsThePathAndBothValues) {
  const DifferenceCase& c = GetParam();
  EXPECT_EQ(sensornet::check::internal::templateDifference(c.expected, c.got), c.shown);
}

// The expected records here are a template's own renders (pathAt's contract).
const RecordTemplate& constants() {
  static const RecordTemplate t =
      parsed(R"({"a":{"b":[1.5,"x y",true]},"s":"plant-{{node}}","n":"{{seq}}"})");
  return t;
}
std::string constantRecord() {
  sensornet::templates::TemplateState state = constants().start(1);
  std::string out;
  constants().render(out, state, {7, 12, 0});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Template, Difference,
    ::testing::Values(DifferenceCase{"a number inside an array", constantRecord(),
                                     R"({"a":{"b":[1.6,"x y",true]},"s":"plant-N7","n":12})",
                                     "differs at $.a.b[0]: expected 1.5, got 1.6"},
                      DifferenceCase{"a string with its quotes", constantRecord(),
                                     R"({"a":{"b":[1.5,"x z",true]},"s":"plant-N7","n":12})",
                                     R"(differs at $.a.b[1]: expected "x y", got "x z")"},
                      DifferenceCase{"text around an expression", constantRecord(),
                                     R"({"a":{"b":[1.5,"x y",true]},"s":"plant-N8","n":12})",
                                     R"(differs at $.s: expected "plant-N7", got "plant-N8")"},
                      DifferenceCase{"a record cut short", constantRecord(),
                                     R"({"a":{"b":[1.5,"x y",true]},"s":"plant-N7","n":1)",
                                     "differs at $.n: expected 12, got the record's end"},
                      DifferenceCase{
                          "a control byte is escaped", constantRecord(),
                          "{\"a\":{\"b\":[1.5,\"x\x1b\",true]},\"s\":\"plant-N7\",\"n\":12}",
                          "differs at $.a.b[1]: expected \"x y\", got '\"x\\x1b\"'"}),
    sensornet::testing::caseName<DifferenceCase>);

// A capture of the feed's standard output without {{node}}: line k is node 1 + k mod 3, seq
// k / 3. Swapping two lines of different nodes makes both corrupt, never verified.
TEST(TemplateCheck, ACaptureBindsEachLineByItsPlace) {
  const RecordTemplate t = parsed(kAnonymous);
  std::vector<std::string> lines;
  for (std::uint64_t seq = 0; seq < 4; ++seq)
    for (std::uint32_t node = 1; node <= kNodes; ++node) lines.push_back(recordOf(t, node, seq));
  const auto check = [&](const std::vector<std::string>& capture) {
    FleetCheckSettings s = settingsFor(t, false);
    s.count = 4;
    FleetVerifier verifier(s);
    std::uint64_t line = 1;
    for (const std::string& record : capture) verifier.record(record, Origin{line++, {}}, kArrival);
    return verifier.finish();
  };
  const FleetSummary whole = check(lines);
  EXPECT_EQ(whole.verified, 12U);
  EXPECT_EQ(whole.exitCode(false), 0);
  std::vector<std::string> swapped = lines;
  std::swap(swapped[4], swapped[5]);
  const FleetSummary wrong = check(swapped);
  EXPECT_EQ(wrong.verified, 10U);
  EXPECT_EQ(wrong.corrupt, 2U);
  ASSERT_TRUE(wrong.firstCorrupt);
  EXPECT_EQ(wrong.firstCorrupt->origin.line, 5U);
  EXPECT_EQ(wrong.firstCorrupt->text.rfind("N2 seq 1: differs at $.", 0), 0U)
      << wrong.firstCorrupt->text;
}

// With {{node}} and {{seq}} a capture may interleave the nodes in any order.
TEST(TemplateCheck, ACaptureOfCarriedNodesTakesAnyInterleaving) {
  const RecordTemplate t = parsed(kCarried);
  FleetCheckSettings s = settingsFor(t, false);
  s.count = 3;
  FleetVerifier verifier(s);
  std::uint64_t line = 1;
  for (std::uint32_t node : {3U, 1U, 2U})
    for (std::uint64_t seq = 0; seq < 3; ++seq)
      verifier.record(recordOf(t, node, seq), Origin{line++, {}}, kArrival);
  const FleetSummary summary = verifier.finish();
  EXPECT_EQ(summary.verified, 9U);
  EXPECT_EQ(summary.exitCode(false), 0);
}

// A capture that names its nodes and seqs: a record naming a node beyond the fleet, or whose seq
// cannot be read, is corrupt and takes no node's seq; the genuine records around it verify.
TEST(TemplateCheck, ACarriedNodeOrSeqThatCannotBeTrustedIsCorrupt) {
  const RecordTemplate t = parsed(kCarried);
  std::string beyond = recordOf(t, 3, 0);
  beyond.replace(beyond.find(R"("n":"N3")"), 8, R"("n":"N9")");
  std::string unreadable = recordOf(t, 1, 1);
  unreadable.replace(unreadable.find(R"("i":1,)"), 6, R"("i":"1",)");
  FleetCheckSettings s = settingsFor(t, false);
  s.count = 2;
  FleetVerifier verifier(s);
  std::uint64_t line = 1;
  for (const std::string& record :
       {recordOf(t, 1, 0), beyond, unreadable, recordOf(t, 1, 1), recordOf(t, 2, 0),
        recordOf(t, 2, 1), recordOf(t, 3, 0), recordOf(t, 3, 1)})
    verifier.record(record, Origin{line++, {}}, kArrival);
  const FleetSummary summary = verifier.finish();
  EXPECT_EQ(summary.received, 8U);
  EXPECT_EQ(summary.verified, 6U);
  EXPECT_EQ(summary.corrupt, 2U);
  EXPECT_EQ(summary.duplicates, 0U);
  EXPECT_EQ(summary.missing, 0U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_EQ(summary.firstCorrupt->origin.line, 2U);
  EXPECT_NE(summary.firstCorrupt->text.find("N9 is not one of the fleet's N1-N3"),
            std::string::npos)
      << summary.firstCorrupt->text;
}

// Under the virtual clock the instant is the fleet's stamp of that node and seq: a record
// rendered at any other instant (one millisecond off) differs at its epoch_ms.
TEST(TemplateCheck, TheVirtualClockProvesTheInstant) {
  const RecordTemplate t = parsed(kCarried);
  const std::string late = recordOf(t, 2, 1, virtualMs(2, 1) + 1);
  const FleetSummary summary = deliver(t, {{2, 0}, {2, 1, 0, late}, {2, 1}}, settingsFor(t, true));
  // The genuine seq 1 after the wrong one is its duplicate (the wrong one took the seq).
  EXPECT_EQ(summary.verified, 2U);
  EXPECT_EQ(summary.duplicates, 1U);
  EXPECT_EQ(summary.corrupt, 1U);
  ASSERT_TRUE(summary.firstCorrupt);
  EXPECT_EQ(summary.firstCorrupt->text, "N2 seq 1: differs at $.t: expected " +
                                            std::to_string(virtualMs(2, 1)) + ", got " +
                                            std::to_string(virtualMs(2, 1) + 1));
}

// Under the real clock the record's own instant is rendered, and held to the run: before its
// start it is stale, after its arrival corrupt, and a node's records in order never go back.
TEST(TemplateCheck, TheRealClockHoldsTheCarriedInstant) {
  const RecordTemplate t = parsed(kCarried);
  FleetCheckSettings s = settingsFor(t, true);
  s.clock = sensornet::fleet::Clock::kReal;
  const std::int64_t start = 1'800'000'000'000;
  s.notBefore = std::chrono::milliseconds(start);
  s.stampedBeforeArrival = true;
  s.latency = true;
  FleetVerifier verifier(s);
  const auto at = [](std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  };
  const auto send = [&](std::uint64_t seq, std::int64_t stamp, std::int64_t arrival) {
    verifier.record(recordOf(t, 1, seq, stamp), Origin{0, topicOf(1), 0}, at(arrival));
  };
  send(0, start - 1, start + 10);       // stale
  send(0, start + 100, start + 110);    // verified, 10 ms late
  send(1, start + 50, start + 120);     // before seq 0's instant: corrupt
  send(1, start + 9000, start + 130);   // more than 5 s after its arrival: corrupt
  send(1, start + 1100, start + 1130);  // verified, 30 ms late
  send(1, start + 1100, start + 1140);  // the same again: a duplicate, verified, 40 ms late
  send(1, start + 1200, start + 1230);  // seq 1 again, another instant: corrupt
  const FleetSummary summary = verifier.finish();
  EXPECT_EQ(summary.stale, 1U);
  // Seq 1 was taken by the first corrupt one: the genuine one and both after it are repeats.
  EXPECT_EQ(summary.verified, 3U);
  EXPECT_EQ(summary.duplicates, 3U);
  EXPECT_EQ(summary.corrupt, 3U);
  ASSERT_TRUE(summary.latency);
  EXPECT_NEAR(summary.latency->max, 40.0, 0.5);  // the repeat of seq 1, 40 ms late
}

}  // namespace

namespace {

// Under the real clock a record that comes late, below its node's highest verified seq, must be
// stamped between the verified records nearest to it below and above, as a built-in record is:
// seqs 1 and 3 of node 1 are verified (stamped 1,000 ms and 3,000 ms into the run), then seq 2
// (between them) or seq 0 (below seq 1 only) comes late with the instant of each case.
struct LateCase {
  const char* name;
  std::uint64_t seq;
  std::int64_t stampMs;     // into the run
  const char* corruptText;  // the start of the corrupt record's text; "" for verified
};

class LateInstant : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateInstant, LiesBetweenItsVerifiedNeighbours) {
  const LateCase& c = GetParam();
  const RecordTemplate t = parsed(kCarried);
  FleetCheckSettings s = settingsFor(t, true);
  s.clock = sensornet::fleet::Clock::kReal;
  const std::int64_t start = 1'800'000'000'000;
  s.notBefore = std::chrono::milliseconds(start);
  FleetVerifier verifier(s);
  const auto send = [&](std::uint64_t seq, std::int64_t stampMs) {
    verifier.record(recordOf(t, 1, seq, start + stampMs), Origin{0, topicOf(1), 0},
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(start + 9000)));
  };
  send(1, 1000);
  send(3, 3000);
  send(c.seq, c.stampMs);
  const FleetSummary summary = verifier.finish();
  EXPECT_EQ(summary.outOfOrder, 1U);
  if (std::string_view(c.corruptText).empty()) {
    EXPECT_EQ(summary.verified, 3U);
    EXPECT_EQ(summary.corrupt, 0U);
    EXPECT_FALSE(summary.firstCorrupt);
  } else {
    EXPECT_EQ(summary.verified, 2U);
    EXPECT_EQ(summary.corrupt, 1U);
    ASSERT_TRUE(summary.firstCorrupt);
    EXPECT_EQ(summary.firstCorrupt->text.rfind(c.corruptText, 0), 0U) << summary.firstCorrupt->text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Template, LateInstant,
    ::testing::Values(LateCase{"between its neighbours", 2, 2000, ""},
                      LateCase{"at the instant of the record below", 2, 1000, ""},
                      LateCase{"at the instant of the record above", 2, 3000, ""},
                      LateCase{"before the record below", 2, 999,
                               "N1 seq 2: instant before that of the node's record below it"},
                      LateCase{"after the record above", 2, 3001,
                               "N1 seq 2: instant after that of the node's record above it"},
                      LateCase{"below the first verified, before it", 0, 500, ""},
                      LateCase{"below the first verified, after it", 0, 1001,
                               "N1 seq 0: instant after that of the node's record above it"}),
    sensornet::testing::caseName<LateCase>);

}  // namespace
