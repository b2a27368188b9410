// SPDX-License-Identifier: MIT
// The fleet's wire contract (Fleet.h, appendJsonNotification) against hand-worked values and
// texts built here with std::to_chars and printf.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/Program.h"

namespace {

namespace fleet = sensornet::fleet;

// nodeSeed gives node j of a fleet seeded S the seed S + j - 1 modulo 2^32, and fleetSeed takes it
// back. For S = 4294967295, node 2 gets 2^32, which wraps to 0, and node 1000000 gets 2^32 +
// 999998, which wraps to 999998.
TEST(FleetContractTest, NodeSeedsWrapAroundModTwoToThe32) {
  struct Case {
    const char* name;
    std::uint32_t seed, node, own;
  };
  const Case cases[] = {
      {"node 1 is the seed", 5, 1, 5},
      {"node 3 adds 2", 5, 3, 7},
      {"one past the top is 0", 4294967295U, 2, 0},
      {"the last node wraps", 4294967295U, 1000000, 999998},
      // 4294967000 + 399 = 4294967399 = 2^32 + 103.
      {"a fleet across 2^32", 4294967000U, 400, 103},
      {"seed 0, node 10", 0, 10, 9},
  };
  for (const Case& c : cases) {
    // Each case is checked both ways: fleetSeed must undo nodeSeed for the same node, wrapped sums
    // included.
    EXPECT_EQ(fleet::nodeSeed(c.seed, c.node), c.own) << c.name;
    EXPECT_EQ(fleet::fleetSeed(c.own, c.node), c.seed) << c.name;
  }
}

// nodeOffsetUs places node n at (n - first) * period / nodes microseconds, floored, so the first
// node starts at 0 and the nodes share the period evenly. In the last check the product 999999 *
// 86400000000 is about 8.6e16, well inside 64 bits.
TEST(FleetContractTest, OffsetsSpreadTheNodesOverThePeriod) {
  struct Case {
    const char* name;
    std::uint32_t first, last;
    std::uint64_t periodUs;
    std::uint64_t offsets[7];  // of nodes first, first + 1, ...
  };
  const Case cases[] = {
      // 10^6 / 3 = 333333.3, 2 * 10^6 / 3 = 666666.7: both floored.
      {"three nodes over a second", 1, 3, 1000000, {0, 333333, 666666}},
      {"nodes 5-8 over a millisecond", 5, 8, 1000, {0, 250, 500, 750}},
      // k * 100 / 7 for k = 0..6: 0, 14.3, 28.6, 42.9, 57.1, 71.4, 85.7.
      {"seven nodes over 100 us", 1, 7, 100, {0, 14, 28, 42, 57, 71, 85}},
      {"no pause", 1, 3, 0, {0, 0, 0}},
      {"one node", 9, 9, 5000, {0}},
  };
  for (const Case& c : cases) {
    // The fleet counts first to last inclusive: nodes 5 to 8 are 4 nodes, so their steps are 1000
    // / 4 = 250 us.
    const std::uint32_t nodes = c.last - c.first + 1;
    for (std::uint32_t node = c.first; node <= c.last; ++node)
      EXPECT_EQ(fleet::nodeOffsetUs(node, c.first, nodes, c.periodUs), c.offsets[node - c.first])
          << c.name << ", node " << node;
  }
  // The largest: 999999 * 86400000000 / 1000000 = 999999 * 86400.
  EXPECT_EQ(fleet::nodeOffsetUs(fleet::kMaxNode, 1, fleet::kMaxNode, 86400000000ULL),
            86399913600ULL);
}

// periodUs turns a fleet-wide rate of data sets a second into each node's period: nodes * 10^6 /
// rate microseconds, rounded to nearest with halves away from zero. Three nodes at 4/s give 3 *
// 10^6 / 4 = 750000 us, and one node at 400000/s gives 2.5, which becomes 3.
TEST(FleetContractTest, PeriodFromARateRoundsToNearest) {
  struct Case {
    const char* name;
    std::uint32_t nodes;
    double rate;
    std::uint64_t periodUs;
  };
  const Case cases[] = {
      {"one node at 1/s", 1, 1, 1000000},
      {"three nodes at 4/s", 3, 4, 750000},
      {"two thirds rounds up", 2, 3, 666667},          // 666666.67
      {"a third rounds down", 1, 3, 333333},           // 333333.33
      {"a half rounds away from zero", 1, 400000, 3},  // 2.5
      {"half a data set a second", 1, 0.5, 2000000},
      {"the whole fleet at 1000/s", 1000000, 1000, 1000000000},
      {"three nodes at 3000/s", 3, 3000, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fleet::periodUs(c.nodes, c.rate), c.periodUs) << c.name;
    // Every period here lies within the allowed range, so allowedPeriodUs must agree with periodUs
    // on it.
    EXPECT_EQ(fleet::allowedPeriodUs(c.nodes, c.rate), c.periodUs) << c.name;
  }
}

// allowedPeriodUs yields no value when the rounded period falls below 1 us or above one day (86400
// * 10^6 us), or when the rate is zero, negative or NaN. At 3000000/s the period is 0.33 us, which
// rounds to 0 and is refused. 86401 nodes at 1/s need 86401 s, one second past a day.
TEST(FleetContractTest, AllowedPeriodsLieFromOneMicrosecondToOneDay) {
  struct Case {
    const char* name;
    std::uint32_t nodes;
    double rate;
    std::optional<std::uint64_t> periodUs;
  };
  const Case cases[] = {
      {"1 us", 1, 1000000, 1},
      {"0.5 us rounds to 1", 1, 2000000, 1},
      {"0.33 us rounds to 0", 1, 3000000, std::nullopt},
      {"one day exactly", 86400, 1, 86400000000ULL},
      {"a day and a second", 86401, 1, std::nullopt},
      {"rate 0", 1, 0, std::nullopt},
      {"a negative rate", 1, -1, std::nullopt},
      {"NaN", 1, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fleet::allowedPeriodUs(c.nodes, c.rate), c.periodUs) << c.name;
}

// Names are N and the decimal number, checked from 0 up to the largest 32-bit value against
// snprintf's text, in all three forms: a new string, an append and a raw write.
TEST(FleetContractTest, NodeNamesAreNAndTheNumber) {
  const std::uint32_t nodes[] = {0, 1, 10, 999, fleet::kMaxNode, 4294967295U};
  std::string name = "P/";
  // The reserved capacity holds "P/" plus any name, so the append must never reallocate; storage
  // is compared after the loop.
  name.reserve(64);
  const char* const storage = name.data();
  for (const std::uint32_t node : nodes) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "N%lu", static_cast<unsigned long>(node));
    EXPECT_EQ(fleet::nodeName(node), expected);
    // Cut back to "P/" so that each node's name is appended to the same prefix.
    name.resize(2);
    fleet::appendNodeName(name, node);
    EXPECT_EQ(name, std::string("P/") + expected);
    // Eleven bytes hold N and the ten digits of 4294967295 with nothing to spare. The view is
    // bounded by the end pointer writeNodeName returns, so no terminator is read.
    char out[11];
    EXPECT_EQ(
        std::string_view(out, static_cast<std::size_t>(fleet::writeNodeName(out, node) - out)),
        expected);
  }
  EXPECT_EQ(name.data(), storage) << "appending within the capacity reallocated";
  // kMaxNodeNameBytes must be the length of the largest node's name, N and its digits.
  EXPECT_EQ(fleet::nodeName(fleet::kMaxNode).size(), fleet::kMaxNodeNameBytes);
}

// Record topics are prefix/N<node>/data and notification topics prefix/<name>/notification, with
// any levels inside the prefix kept. The filters put MQTT's single-level wildcard + where the node
// goes.
TEST(FleetContractTest, Topics) {
  struct Case {
    const char* name;
    std::string got, expected;
  };
  const Case cases[] = {
      {"a record", fleet::recordTopic("sensornet", 17), "sensornet/N17/data"},
      {"under levels", fleet::recordTopic("a/b", 1), "a/b/N1/data"},
      {"a notification", fleet::notificationTopic("sensornet", "N3"), "sensornet/N3/notification"},
      {"records filter", fleet::recordFilter("x/y"), "x/y/+/data"},
      {"notifications filter", fleet::notificationFilter("sensornet"), "sensornet/+/notification"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // The topic starts longer than any result and with room reserved, so writeRecordTopic must
  // replace the whole text in place. The shorter second write must leave nothing of the first, and
  // the buffer must not move.
  std::string topic = "something else, longer than the topic";
  topic.reserve(64);
  const char* const storage = topic.data();
  fleet::writeRecordTopic(topic, "p", 1000000);
  EXPECT_EQ(topic, "p/N1000000/data");
  fleet::writeRecordTopic(topic, "p", 2);
  EXPECT_EQ(topic, "p/N2/data");
  EXPECT_EQ(topic.data(), storage);

  // A notification topic is recognised by the ending "/notification" alone. The slash is required,
  // a longer last level is refused, and an empty prefix still counts.
  EXPECT_TRUE(fleet::isNotificationTopic("sensornet/N3/notification"));
  EXPECT_TRUE(fleet::isNotificationTopic("/notification"));
  EXPECT_FALSE(fleet::isNotificationTopic("sensornet/N3/data"));
  EXPECT_FALSE(fleet::isNotificationTopic("sensornet/N3/notifications"));
  EXPECT_FALSE(fleet::isNotificationTopic("notification"));
}

// The shortest text of a double that reads back as it, from std::to_chars.
std::string shortest(double value) {
  // 32 chars are more than the 24 of the longest shortest form of a double, such as
  // -1.7976931348623157e+308.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The notification is appended after what the string held. The sample is printed one-based (index
// 4 becomes 5), and the criterion is the criteria entry that the match's second field selects.
TEST(FleetContractTest, NotificationOfAMatchByHand) {
  sensornet::Criteria criteria = {"Acceleration > 3", "temperature > 24", "Pressure > 33"};
  const sensornet::Match match{0, 0, sensornet::Quantity::kAcceleration, 4, 8.1};
  std::string out = "kept";
  sensornet::appendJsonNotification(out, "N3", 7, "N1", criteria, match);
  EXPECT_EQ(out, R"(kept{"node":"N3","seq":7,"subscriber":"N1","criterion":"Acceleration > 3",)"
                 R"("quantity":"acceleration","sample":5,"value":8.1})");
  // The subscriber and criterion are JSON strings, escaped.
  criteria[2] = "Pressure > 33\t";
  // The second field, 2, picks criteria[2]. The largest 64-bit seq is printed in full, and the
  // quote and tab are written as \" and \t.
  const sensornet::Match pressure{0, 2, sensornet::Quantity::kPressure, 0, 40.5};
  out.clear();
  sensornet::appendJsonNotification(out, "N1000000", 18446744073709551615ULL, "a\"b", criteria,
                                    pressure);
  EXPECT_EQ(out, R"({"node":"N1000000","seq":18446744073709551615,"subscriber":"a\"b",)"
                 R"("criterion":"Pressure > 33\t","quantity":"pressure","sample":1,"value":40.5})");
}

// A generated data set that matches: its notification built here with printf and std::to_chars.
TEST(FleetContractTest, NotificationOfAGeneratedDataSet) {
  const sensornet::Criteria criteria = sensornet::programCriteria();
  const char* const names[] = {"acceleration", "temperature", "pressure"};
  // The engine is seeded as node 5 of fleet seed 42, that is 46, so each data set is what that
  // node would generate.
  std::mt19937 engine(fleet::nodeSeed(42, 5));
  Notification data;
  int matched = 0;
  for (std::uint64_t seq = 0; seq < 40; ++seq) {
    data.generate(engine, {});
    const std::optional<sensornet::Match> match = sensornet::findMatch(criteria, data);
    if (!match) continue;
    ++matched;
    char head[256];
    // The quantity name is looked up by the enum's value, so names must follow the order of
    // sensornet::Quantity. The criterion goes in unescaped, and shortest appends the value after
    // this head.
    std::snprintf(head, sizeof head,
                  R"({"node":"N5","seq":%llu,"subscriber":"N3","criterion":"%s","quantity":"%s",)"
                  R"("sample":%zu,"value":)",
                  static_cast<unsigned long long>(seq), criteria[match->slot].c_str(),
                  names[static_cast<std::size_t>(match->quantity)], match->sample + 1);
    const std::string expected = head + shortest(match->value) + "}";
    std::string out;
    sensornet::appendJsonNotification(out, "N5", seq, sensornet::kProgramSubscriber, criteria,
                                      *match);
    EXPECT_EQ(out, expected) << "seq " << seq;
    // The keys after the node and seq are the record's match object without its '{'.
    std::string object;
    // appendJsonMatch is given the optional itself. Its object begins with '{', which the
    // notification replaces with the node and seq keys, so the object without its '{' must equal
    // the notification after the comma before "subscriber".
    sensornet::appendJsonMatch(object, sensornet::kProgramSubscriber, criteria, match);
    EXPECT_EQ(out.substr(out.find(",\"subscriber\"") + 1), object.substr(1));
  }
  // If none of the 40 data sets matches, the loop checks nothing, so the fixed seed must yield at
  // least one match.
  EXPECT_GT(matched, 0) << "no data set of the 40 matched: the test proves nothing";
}

// readRecordHead reads the keys in the fixed order seq, seed, time, epoch_ms, node and turns the
// node's text N1000000 into the number 1000000. An empty problem means every key was read.
TEST(FleetContractTest, RecordHeadRead) {
  const std::string_view record =
      R"({"seq":12,"seed":4294967295,"time":"2024-01-02T03:04:05.678+01:00","epoch_ms":17,)"
      R"("node":"N1000000","acceleration":[]})";
  const fleet::Head head = fleet::readRecordHead(record);
  EXPECT_EQ(head.problem, "");
  EXPECT_EQ(head.seq, 12U);
  EXPECT_EQ(head.seed, 4294967295U);
  EXPECT_EQ(head.time, "2024-01-02T03:04:05.678+01:00");
  EXPECT_EQ(head.node, 1000000U);
  // readRecordStart stops after time, so the text may go on with any key, here "match".
  const fleet::Head start = fleet::readRecordStart(R"({"seq":0,"seed":0,"time":"t","match")");
  EXPECT_EQ(start.problem, "");
  EXPECT_EQ(start.time, "t");

  // readNotificationHead reads node, then seq; the text may end right after the seq's comma.
  const fleet::Head note =
      fleet::readNotificationHead(R"({"node":"N7","seq":18446744073709551615,)");
  EXPECT_EQ(note.problem, "");
  EXPECT_EQ(note.node, 7U);
  EXPECT_EQ(note.seq, 18446744073709551615ULL);
}

enum class Reader { kStart, kHead, kNotification };

// Each case is one failing text, the reader it goes to, and what that reader must report: the
// problem message, the unread rest, the key text it awaited there, and whether it stopped inside
// the time string.
struct HeadError {
  const char* name;
  Reader reader;
  std::string_view text;
  std::string_view problem;
  std::string_view rest;     // where the reading stopped
  std::string_view awaited;  // the key awaited there, empty for a number or the time
  bool inTime;
};

class RecordHeadErrorTest : public ::testing::TestWithParam<HeadError> {};

TEST_P(RecordHeadErrorTest, SaysWhatIsWrongAndWhereItStopped) {
  const HeadError& e = GetParam();
  // Picks the reader by the case's Reader value; the nested conditional lets h stay const.
  const fleet::Head h = e.reader == Reader::kStart  ? fleet::readRecordStart(e.text)
                        : e.reader == Reader::kHead ? fleet::readRecordHead(e.text)
                                                    : fleet::readNotificationHead(e.text);
  EXPECT_EQ(h.problem, e.problem);
  EXPECT_EQ(h.rest, e.rest);
  EXPECT_EQ(h.awaited, e.awaited);
  EXPECT_EQ(h.inTime, e.inTime);
}

// When a key is missing, rest starts where that key should have begun, including its leading brace
// or comma, or after the node the node's closing quote. When a number is bad, rest starts at the
// number: signs, leading zeros, and values past 64 bits for seq or 32 bits for seed and node are
// refused there. An unclosed time leaves rest at its text with inTime set.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordHeadErrorTest,
    ::testing::Values(
        HeadError{"NoSeq", Reader::kHead, R"({"sq":1)", R"(no {"seq": at the start)", R"({"sq":1)",
                  R"({"seq":)", false},
        HeadError{"CutInTheSeqKey", Reader::kStart, R"({"se)", R"(no {"seq": at the start)",
                  R"({"se)", R"({"seq":)", false},
        HeadError{"SeqNotWhole", Reader::kHead, R"({"seq":-1,)", "seq is not a whole number", "-1,",
                  "", false},
        HeadError{"SeqLeadingZero", Reader::kStart, R"({"seq":01,)", "seq is not a whole number",
                  "01,", "", false},
        HeadError{"SeqBeyond64Bits", Reader::kHead, R"({"seq":18446744073709551616,)",
                  "seq is not a whole number", "18446744073709551616,", "", false},
        HeadError{"NoSeed", Reader::kHead, R"({"seq":1,"sed":2)", R"(no "seed" after seq)",
                  R"(,"sed":2)", R"(,"seed":)", false},
        HeadError{"SeedBeyond32Bits", Reader::kStart, R"({"seq":1,"seed":4294967296,)",
                  "seed is not a whole number from 0 to 4294967295", "4294967296,", "", false},
        HeadError{"NoTime", Reader::kHead, R"({"seq":1,"seed":2,"tim":)", R"(no "time" after seed)",
                  R"(,"tim":)", R"(,"time":")", false},
        HeadError{"TimeUnclosed", Reader::kStart, R"({"seq":1,"seed":2,"time":"2024-01)",
                  "time has no closing quote", "2024-01", "", true},
        HeadError{"NoEpoch", Reader::kHead, R"({"seq":1,"seed":2,"time":"t","epoch":3)",
                  R"(no "epoch_ms" after time)", R"(,"epoch":3)", R"(,"epoch_ms":)", false},
        HeadError{"EpochNotWhole", Reader::kHead, R"({"seq":1,"seed":2,"time":"t","epoch_ms":x)",
                  "epoch_ms is not a whole number", "x", "", false},
        HeadError{"NoNode", Reader::kHead, R"({"seq":1,"seed":2,"time":"t","epoch_ms":3,"nod")",
                  R"(no "node":"N after epoch_ms)", R"(,"nod")", R"(,"node":"N)", false},
        HeadError{"NodeUnquoted", Reader::kHead,
                  R"({"seq":1,"seed":2,"time":"t","epoch_ms":3,"node":"N4x")",
                  "node is not N and a whole number", R"(x")", "", false},
        HeadError{"NodeBeyond32Bits", Reader::kHead,
                  R"({"seq":1,"seed":2,"time":"t","epoch_ms":3,"node":"N4294967296")",
                  "node is not N and a whole number", R"(4294967296")", "", false},
        HeadError{"NotificationNoNode", Reader::kNotification, R"({"seq":1)",
                  R"(no {"node":"N at the start)", R"({"seq":1)", R"({"node":"N)", false},
        HeadError{"NotificationNodeNotWhole", Reader::kNotification, R"({"node":"Nx")",
                  "node is not N and a whole number", R"(x")", "", false},
        HeadError{"NotificationNoSeq", Reader::kNotification, R"({"node":"N1","sq":2)",
                  R"(no "seq" after node)", R"(","sq":2)", R"(","seq":)", false},
        HeadError{"NotificationSeqNotWhole", Reader::kNotification, R"({"node":"N1","seq":+2)",
                  "seq is not a whole number", "+2", "", false}),
    [](const ::testing::TestParamInfo<HeadError>& info) { return std::string(info.param.name); });

}  // namespace
