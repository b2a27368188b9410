// SPDX-License-Identifier: MIT
// --shard K/N in process: the split against hand-worked tables, the result file names, the usage
// errors of both programs, what a shard's options hold (its nodes, the fleet's period under
// --rate, the tagged names), and the merge's refusal of every set of shards that is not one whole
// split, with the result reader's strictness about the shard it records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "check/CheckOptions.h"
#include "check/Merge.h"
#include "check/ResultFile.h"
#include "feed/FeedOptions.h"
#include "src/Shard.h"
#include "testing/CaseName.h"

namespace {

using sensornet::fleet::NodeRange;
using sensornet::fleet::Shard;
using sensornet::testing::caseName;

// One row of the split table. The ranges are inclusive at both ends, so {1, 4} is four nodes, and
// `parts` must hold exactly `count` ranges in part order.
struct SplitCase {
  const char* name;
  NodeRange fleet;
  std::uint32_t count;
  std::vector<NodeRange> parts;  // worked by hand: n / N each, the first n mod N one more
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// Checks `shardRange` part by part against the table, comparing both ends of every part.
class ShardSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ShardSplitTest, PartsAreTheHandWorkedRanges) {
  const SplitCase& c = GetParam();
  // This guards the table itself: if `parts` were shorter than `count`, the loop below would index
  // past its end.
  ASSERT_EQ(c.parts.size(), c.count);
  for (std::uint32_t k = 0; k < c.count; ++k) {
    // `shardRange` takes the whole fleet, the index and the count. For example, with {1, 10}, k =
    // 2 and N = 4: 10 = 4 * 2 + 2, so parts 0 and 1 take 3 nodes each (1-3, 4-6), and part 2
    // starts at 7 and takes 2, giving {7, 8}.
    const NodeRange got = sensornet::fleet::shardRange(c.fleet, k, c.count);
    EXPECT_EQ(got.first, c.parts[k].first) << "part " << k;
    EXPECT_EQ(got.last, c.parts[k].last) << "part " << k;
  }
}

// The cases reach the edges. One part is the whole fleet. One node a part leaves single-node
// ranges. A fleet not starting at 1 offsets every part. A split of 1-1000000 and of its last five
// nodes shows that the final part ends exactly on the fleet's last node.
INSTANTIATE_TEST_SUITE_P(
    Split, ShardSplitTest,
    ::testing::Values(
        SplitCase{"even", {1, 8}, 2, {{1, 4}, {5, 8}}},
        // 10 = 4 * 2 + 2: the first two parts take 3.
        SplitCase{"ten nodes in four", {1, 10}, 4, {{1, 3}, {4, 6}, {7, 8}, {9, 10}}},
        SplitCase{"one part is the fleet", {5, 9}, 1, {{5, 9}}},
        SplitCase{"a node a part", {3, 5}, 3, {{3, 3}, {4, 4}, {5, 5}}},
        // 7 = 3 * 2 + 1, from node 101.
        SplitCase{"a range not from one", {101, 107}, 3, {{101, 103}, {104, 105}, {106, 107}}},
        // 10^6 = 7 * 142857 + 1.
        SplitCase{"the largest fleet in seven",
                  {1, 1000000},
                  7,
                  {{1, 142858},
                   {142859, 285715},
                   {285716, 428572},
                   {428573, 571429},
                   {571430, 714286},
                   {714287, 857143},
                   {857144, 1000000}}},
        // 5 = 3 * 1 + 2, ending at the highest node.
        SplitCase{"the last nodes",
                  {999996, 1000000},
                  3,
                  {{999996, 999997}, {999998, 999999}, {1000000, 1000000}}}),
    caseName<SplitCase>);

// A path, the shard's index and count, and the file name `shardFileName` must return for them.
struct NameCase {
  const char* name;
  const char* path;
  std::uint32_t index, count;
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ShardFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShardFileNameTest, TheTagGoesBeforeTheLastExtension) {
  const NameCase& c = GetParam();
  // The fleet is fixed at 1-100 because the tag carries only K-of-N, so the fleet range plays no
  // part in the name.
  EXPECT_EQ(sensornet::fleet::shardFileName(c.path, Shard{c.index, c.count, {1, 100}}), c.expected);
}

// The tag goes before the last dot of the final path part only. "out.d/check" gains it at the end,
// despite the dot in the folder. "r.tar.gz" gets it before ".gz". A hidden file's leading dot is
// not taken as an extension, so ".result" gets the tag after it.
INSTANTIATE_TEST_SUITE_P(
    Names, ShardFileNameTest,
    ::testing::Values(
        NameCase{"a path", "/results/check.json", 0, 2, "/results/check.0-of-2.json"},
        NameCase{"no extension", "check", 1, 3, "check.1-of-3"},
        NameCase{"a dot in the folder only", "out.d/check", 0, 2, "out.d/check.0-of-2"},
        NameCase{"two extensions", "r.tar.gz", 7, 8, "r.tar.7-of-8.gz"},
        NameCase{"a hidden file", "dir/.result", 0, 2, "dir/.result.0-of-2"},
        NameCase{"wide numbers", "r.json", 999999, 1000000, "r.999999-of-1000000.json"}),
    caseName<NameCase>);

// One malformed or impossible --shard. Both programs are expected to give the same reason for it.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after the program's name
  const char* reason;             // in the error line, after "error: "
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Builds argv as main would get it, with the program name first. The pointers point into `args`,
// which stays alive until `parseCommandLine` returns.
sensornet::feed::CommandLine parseFeed(std::vector<std::string> args) {
  std::vector<const char*> v{"sensornet-feed"};
  for (const std::string& a : args) v.push_back(a.c_str());
  return sensornet::feed::parseCommandLine(static_cast<int>(v.size()), v.data());
}

// Builds argv for the checker in the same way as `parseFeed`, with the checker's own program name
// first.
sensornet::check::CheckCommandLine parseCheck(std::vector<std::string> args) {
  std::vector<const char*> v{"sensornet-check"};
  for (const std::string& a : args) v.push_back(a.c_str());
  return sensornet::check::parseCheckCommandLine(static_cast<int>(v.size()), v.data());
}

class ShardUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Both programs read --shard alike: the same reason, exit 2.
TEST_P(ShardUsageTest, BothProgramsRefuse) {
  const UsageCase& c = GetParam();
  const auto feed = parseFeed(c.args);
  EXPECT_EQ(feed.action, sensornet::feed::CommandLine::Action::kUsageError);
  EXPECT_EQ(feed.text, std::string("sensornet-feed: error: ") + c.reason + "\ntry --help\n");
  // The checker also gets --keep-going and --format jsonl. As `TheCheckerTakesItOnlyToCount`
  // shows, --nodes without --keep-going is refused for its own reason, so without these the
  // compared error would not be the --shard one.
  std::vector<std::string> checkerArgs = c.args;
  checkerArgs.insert(checkerArgs.end(), {"--keep-going", "--format", "jsonl"});
  const auto check = parseCheck(checkerArgs);
  EXPECT_EQ(check.action, sensornet::check::CheckCommandLine::Action::kUsageError);
  // The error text is the program name, "error: ", the case's reason, and then a second line, "try
  // --help".
  EXPECT_EQ(check.text, std::string("sensornet-check: error: ") + c.reason + "\ntry --help\n");
}

// Malformed text gets one shared reason: no slash, N of 0, a sign, a second slash, a blank, or an
// N past 32 bits. K equal to N gets a reason of its own. So does a split with more parts than
// nodes: "5-7" is 3 nodes, and without --nodes the fleet is a single node, so even 0/2 is refused.
INSTANTIATE_TEST_SUITE_P(
    Usage, ShardUsageTest,
    ::testing::Values(
        UsageCase{"no slash",
                  {"--nodes", "4", "--shard", "3"},
                  R"(--shard: '3' is not K/N, two whole numbers with 0 <= K < N)"},
        UsageCase{"no parts",
                  {"--nodes", "4", "--shard", "0/0"},
                  R"(--shard: '0/0' is not K/N, two whole numbers with 0 <= K < N)"},
        UsageCase{"a sign",
                  {"--nodes", "4", "--shard", "-1/2"},
                  R"(--shard: '-1/2' is not K/N, two whole numbers with 0 <= K < N)"},
        UsageCase{"two slashes",
                  {"--nodes", "4", "--shard", "1/2/3"},
                  R"(--shard: '1/2/3' is not K/N, two whole numbers with 0 <= K < N)"},
        UsageCase{"blank",
                  {"--nodes", "4", "--shard", "1/ 2"},
                  R"(--shard: '1/ 2' is not K/N, two whole numbers with 0 <= K < N)"},
        UsageCase{"counted from one",
                  {"--nodes", "4", "--shard", "2/2"},
                  R"(--shard: '2/2': K counts from 0, so it must be below N (2))"},
        UsageCase{
            "more parts than nodes",
            {"--nodes", "5-7", "--shard", "0/4"},
            R"(--shard: '0/4': 4 shards of a fleet of 3 nodes (--nodes); each shard takes at least one node)"},
        UsageCase{
            "one node without --nodes",
            {"--shard", "0/2"},
            R"(--shard: '0/2': 2 shards of a fleet of 1 node (--nodes); each shard takes at least one node)"},
        UsageCase{"beyond 32 bits",
                  {"--nodes", "4", "--shard", "0/4294967296"},
                  R"(--shard: '0/4294967296' is not K/N, two whole numbers with 0 <= K < N)"}),
    caseName<UsageCase>);

// The checker refuses --shard in two settings. Without --merge it needs --keep-going, which
// counting requires. With --merge it takes no --shard at all, since a merge reads shards from its
// files.
TEST(ShardUsage, TheCheckerTakesItOnlyToCount) {
  // `run` is only a shorter name for `parseCheck`.
  const auto run = parseCheck;
  const auto single = run({"--nodes", "4", "--shard", "0/2"});
  EXPECT_EQ(single.action, sensornet::check::CheckCommandLine::Action::kUsageError);
  EXPECT_NE(single.text.find("--nodes needs --keep-going"), std::string::npos) << single.text;
  const auto merge = run({"--merge", "a.json", "--shard", "0/2"});
  EXPECT_EQ(merge.action, sensornet::check::CheckCommandLine::Action::kUsageError);
  EXPECT_NE(merge.text.find("--merge takes no --shard"), std::string::npos) << merge.text;
}

// A shard takes its own nodes, and keeps the fleet's pace: under --rate each node's period is
// that of all 10 nodes (10 / 50 s = 200 ms), not of the shard's 2.
TEST(ShardOptions, TheFeedTakesItsPartAtTheFleetsPace) {
  // Ten nodes in four parts give 1-3, 4-6, 7-8 and 9-10, so shard 2 owns nodes 7 and 8. The period
  // is then compared with the unsharded run below, which gets the same 200000 us from the same
  // rate.
  const auto c = parseFeed({"--nodes", "10", "--shard", "2/4", "--rate", "50", "--mqtt",
                            "localhost", "--client-id", "pod"});
  ASSERT_EQ(c.action, sensornet::feed::CommandLine::Action::kRun) << c.text;
  EXPECT_EQ(c.options.firstNode, 7U);
  EXPECT_EQ(c.options.lastNode, 8U);
  EXPECT_EQ(sensornet::feed::nodePeriodUs(c.options), 200000U);
  // A given --client-id gains the shard's tag. The unsharded default below is the program name and
  // pid, with no tag.
  EXPECT_EQ(c.options.mqtt.defaultClientId(), "pod.2-of-4");
  const auto whole = parseFeed({"--nodes", "10", "--rate", "50", "--mqtt", "localhost"});
  EXPECT_EQ(sensornet::feed::nodePeriodUs(whole.options), 200000U);
  EXPECT_EQ(whole.options.mqtt.defaultClientId(), "sensornet-feed-" + std::to_string(::getpid()));
}

// A checker shard takes its own nodes but keeps the whole fleet in `shard`. Every name it writes
// under gets the tag: the session, the result path, the default client ID and a given client ID.
TEST(ShardOptions, TheCheckerTagsItsNames) {
  const auto run = parseCheck;
  const auto live = run({"--mqtt", "localhost", "--nodes", "10", "--shard", "1/4", "--rate", "50",
                         "--session", "check", "--result", "/results/check.json"});
  ASSERT_EQ(live.action, sensornet::check::CheckCommandLine::Action::kCheck) << live.text;
  const auto& f = live.options.fleet;
  // 10 = 4 * 2 + 2, so parts 0 and 1 take 3 nodes each, and part 1 is nodes 4-6.
  EXPECT_EQ(f.firstNode, 4U);
  EXPECT_EQ(f.lastNode, 6U);
  ASSERT_TRUE(f.shard.has_value());
  EXPECT_EQ(f.shard->fleet, (NodeRange{1, 10}));
  // The period of rate 50 is over all 10 nodes, not over the part's 3: 10 / 50 s = 200 ms.
  EXPECT_EQ(f.periodUs, 200000U);
  EXPECT_EQ(live.options.live.session, "check.1-of-4");
  // The result path is tagged as `shardFileName` tags it, before the last extension.
  EXPECT_EQ(live.options.result, "/results/check.1-of-4.json");
  const auto clean = run({"--mqtt", "localhost", "--nodes", "10", "--shard", "3/4"});
  ASSERT_EQ(clean.action, sensornet::check::CheckCommandLine::Action::kCheck) << clean.text;
  EXPECT_EQ(clean.options.live.mqtt.defaultClientId(),
            "sensornet-check-" + std::to_string(::getpid()) + ".3-of-4");
  const auto given =
      run({"--mqtt", "localhost", "--nodes", "10", "--shard", "0/4", "--client-id", "c"});
  EXPECT_EQ(given.options.live.mqtt.defaultClientId(), "c.0-of-4");
}

// The tag counts against MQTT's 65535 bytes of a client ID: 65528 and ".0-of-2" are 65535.
TEST(ShardUsage, ATaggedNameMustFitMqtt) {
  // ".0-of-2" is 7 bytes, so 65528 + 7 = 65535 is the longest ID that passes. One more byte, in
  // `over`, makes 65536.
  const std::string longest(65528, 'c');  // with ".0-of-2", 65535 bytes
  const std::string over(65529, 'c');
  const auto feedOk =
      parseFeed({"--nodes", "2", "--shard", "0/2", "--mqtt", "localhost", "--client-id", longest});
  EXPECT_EQ(feedOk.action, sensornet::feed::CommandLine::Action::kRun) << feedOk.text;
  EXPECT_EQ(feedOk.options.mqtt.defaultClientId().size(), 65535U);
  const auto feed =
      parseFeed({"--nodes", "2", "--shard", "0/2", "--mqtt", "localhost", "--client-id", over});
  EXPECT_EQ(feed.text,
            "sensornet-feed: error: --client-id: 65529 bytes and the shard's .0-of-2 are over "
            "the 65535 bytes MQTT allows\ntry --help\n");
  // The same limit holds for the checker's --session, since the session is tagged as well. Here
  // the tag is ".1-of-2", also 7 bytes.
  const auto session =
      parseCheck({"--nodes", "2", "--shard", "1/2", "--mqtt", "localhost", "--session", over});
  EXPECT_EQ(session.text,
            "sensornet-check: error: --session: 65529 bytes and the shard's .1-of-2 are over "
            "the 65535 bytes MQTT allows\ntry --help\n");
  // The checker's --client-id is refused under the same rule. Only the start of the reason is
  // compared.
  const auto id =
      parseCheck({"--nodes", "2", "--shard", "1/2", "--mqtt", "localhost", "--client-id", over});
  EXPECT_EQ(id.action, sensornet::check::CheckCommandLine::Action::kUsageError);
  EXPECT_NE(id.text.find("--client-id: 65529 bytes"), std::string::npos) << id.text;
}

// A result of `nodes` of `shard` (none: unsharded) that counted 2 records a node, all verified.
sensornet::check::NamedResult result(const std::string& name, NodeRange nodes,
                                     std::optional<Shard> shard) {
  // The settings record count 2, so the summary below expects 2 records a node. For {1, 4}, that
  // gives nodes 4, and 8 received, verified and expected.
  sensornet::check::FleetCheckSettings s;
  s.firstNode = nodes.first;
  s.lastNode = nodes.last;
  s.shard = shard;
  s.count = 2;
  s.clock = sensornet::fleet::Clock::kVirtual;
  s.seed = 7;
  sensornet::check::FleetSummary summary;
  summary.nodes = nodes.last - nodes.first + 1;
  summary.received = summary.verified = summary.expected = summary.nodes * 2;
  summary.seed = 7;
  summary.seedGiven = true;
  // A single second holds every record received, so the series agrees with the totals.
  sensornet::check::RunSecond second;
  second.unixSecond = 1734400000;
  second.received = summary.received;
  summary.series.seconds.push_back(second);
  return {name, sensornet::check::shardResult(s, summary, std::nullopt)};
}

// Builds shard K of N of the fleet, with its nodes taken from `ownRange`. This keeps the recorded
// nodes consistent with the shard, which the reader requires, as the 2-of-3 refusal in
// `TheReaderTakesOnlyAConsistentShard` shows.
sensornet::check::NamedResult part(const std::string& name, NodeRange fleet, std::uint32_t index,
                                   std::uint32_t count) {
  // The shard names the whole fleet, not the part's own nodes.
  const Shard shard{index, count, fleet};
  return result(name, sensornet::fleet::ownRange(shard), shard);
}

// The results given to a merge, and the exact refusal expected, or an empty string where the merge
// must succeed.
struct MergeCase {
  const char* name;
  std::vector<sensornet::check::NamedResult> results;
  const char* refusal;  // empty: merged
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class ShardMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ShardMergeTest, OnlyAWholeSplitMerges) {
  const MergeCase& c = GetParam();
  // Through the file's bytes, so that what a merge sees is what the reader takes.
  std::vector<sensornet::check::NamedResult> read;
  // Each result is written with `resultJson` and read back with `readResultJson` before the merge.
  // A result the reader refuses fails here, printing the reader's reason.
  for (const auto& r : c.results) {
    auto back = sensornet::check::readResultJson(sensornet::check::resultJson(r.result));
    ASSERT_TRUE(std::holds_alternative<sensornet::check::ShardResult>(back))
        << std::get<std::string>(back);
    read.push_back({r.name, std::get<sensornet::check::ShardResult>(back)});
  }
  auto merged = sensornet::check::mergeResults(read);
  // Both cases that must merge cover nodes 1-10: three parts of kFleet, or 1-4 with 5-10. So the
  // merged summary counts 10 nodes.
  if (std::string(c.refusal).empty()) {
    ASSERT_TRUE(std::holds_alternative<sensornet::check::Merged>(merged))
        << std::get<std::string>(merged);
    EXPECT_EQ(std::get<sensornet::check::Merged>(merged).summary.nodes, 10U);
  } else {
    ASSERT_TRUE(std::holds_alternative<std::string>(merged));
    EXPECT_EQ(std::get<std::string>(merged), c.refusal);
  }
}

// The fleet of most merge cases. Split in three it is 1-4, 5-7 and 8-10.
constexpr NodeRange kFleet{1, 10};

// Successes take parts in any order, or results of no shard. Refusals list the missing indexes,
// name both files that hold one part, and name a pair whose splits differ, even where their nodes
// do not overlap. They also refuse a pair from different fleets and a mix of shards with results
// of no shard.
INSTANTIATE_TEST_SUITE_P(
    Merge, ShardMergeTest,
    ::testing::Values(
        MergeCase{"every part once, in any order",
                  {part("c", kFleet, 2, 3), part("a", kFleet, 0, 3), part("b", kFleet, 1, 3)},
                  ""},
        MergeCase{"results of no shard as before",
                  {result("a", {1, 4}, std::nullopt), result("b", {5, 10}, std::nullopt)},
                  ""},
        MergeCase{"a part missing",
                  {part("a", kFleet, 0, 3), part("c", kFleet, 2, 3)},
                  "the shards of the fleet 1-10 lack 1 of 3: 1-of-3; a merge of part of a fleet "
                  "would say nothing of the rest"},
        MergeCase{"one part alone",
                  {part("a", kFleet, 0, 4)},
                  "the shards of the fleet 1-10 lack 3 of 4: 1-of-4, 2-of-4, 3-of-4; a merge of "
                  "part of a fleet would say nothing of the rest"},
        MergeCase{"a part twice",
                  {part("a", kFleet, 0, 2), part("b", kFleet, 1, 2), part("b2", kFleet, 1, 2)},
                  "b and b2 are both shard 1-of-2 of the fleet 1-10"},
        // 0-of-2 is nodes 1-5, 1-of-4 and 2-of-4 are 4-6 and 7-8: apart, yet of two splits.
        MergeCase{"parts of two splits",
                  {part("a", kFleet, 0, 2), part("b", kFleet, 2, 4), part("c", kFleet, 3, 4)},
                  "b and a are shards of different splits: 2-of-4 and 0-of-2"},
        MergeCase{"parts of two fleets",
                  {part("a", kFleet, 0, 2), part("b", {1, 12}, 1, 2)},
                  "b and a are shards of different fleets: 1-12 and 1-10"},
        MergeCase{"a part with a result of no shard",
                  {part("a", kFleet, 0, 2), result("b", {6, 10}, std::nullopt)},
                  "a is shard 0-of-2 and b of no shard: a merge takes the shards of one split, "
                  "or results without shards"}),
    caseName<MergeCase>);

// The writer keeps the unsharded file as it was (version 1, no shard), and the reader takes the
// shard only whole and consistent with the nodes counted.
TEST(ShardResultFile, TheReaderTakesOnlyAConsistentShard) {
  // An unsharded result is written as version 1 with no shard key.
  const std::string plain = sensornet::check::resultJson(result("a", {1, 4}, std::nullopt).result);
  const auto p = nlohmann::json::parse(plain);
  EXPECT_EQ(p.at("version"), 1);
  EXPECT_FALSE(p.at("fleet").contains("shard"));

  // 10 = 3 * 3 + 1, so the parts are 1-4, 5-7 and 8-10. Part 1 is written as version 2, with nodes
  // 5-7 and the shard holding the whole fleet.
  const std::string sharded = sensornet::check::resultJson(part("a", kFleet, 1, 3).result);
  const auto j = nlohmann::json::parse(sharded);
  EXPECT_EQ(j.at("version"), 2);
  EXPECT_EQ(j.at("fleet").at("shard"),
            (nlohmann::json{
                {"index", 1}, {"count", 3}, {"fleet_first_node", 1}, {"fleet_last_node", 10}}));
  EXPECT_EQ(j.at("fleet").at("first_node"), 5);
  EXPECT_EQ(j.at("fleet").at("last_node"), 7);

  // Returns the reader's refusal, or "read" when the reader accepts, so an accepted document shows
  // up as a mismatch.
  const auto refused = [](nlohmann::json doc) {
    auto back = sensornet::check::readResultJson(doc.dump());
    return std::holds_alternative<std::string>(back) ? std::get<std::string>(back)
                                                     : std::string("read");
  };
  nlohmann::json v1WithShard = j;
  v1WithShard["version"] = 1;
  EXPECT_EQ(refused(v1WithShard), "fleet has a key it may not have");
  nlohmann::json v2WithoutShard = j;
  v2WithoutShard["fleet"].erase("shard");
  EXPECT_EQ(refused(v2WithoutShard), "version 2 without a shard or counts per address");
  nlohmann::json otherPart = j;
  // Index 2 of 3 owns nodes 8-10, so the recorded 5-7 no longer matches the shard.
  otherPart["fleet"]["shard"]["index"] = 2;
  EXPECT_EQ(refused(otherPart), "shard 2-of-3 of the fleet 1-10 takes nodes 8-10, not 5-7");
  nlohmann::json pastTheEnd = j;
  // Index 3 is out of range for a count of 3. A count of 11 is past the fleet's 10 nodes, since
  // each shard needs at least one node.
  pastTheEnd["fleet"]["shard"]["index"] = 3;
  EXPECT_EQ(refused(pastTheEnd), "shard 3 of 3 is not one of at most the fleet's 10 nodes");
  nlohmann::json tooMany = j;
  tooMany["fleet"]["shard"]["count"] = 11;
  EXPECT_EQ(refused(tooMany), "shard 1 of 11 is not one of at most the fleet's 10 nodes");
  nlohmann::json extra = j;
  // An unknown key inside the shard object is refused, just as one in the fleet object is.
  extra["fleet"]["shard"]["of"] = 1;
  EXPECT_EQ(refused(extra), "shard has a key it may not have");
  // Version 3 (templated records) may hold a shard, with its template's digest.
  nlohmann::json v3 = j;
  // Version 3 needs a "template" key, so this shard-only document is refused for lacking it.
  // Version 4 is not a version the reader knows.
  v3["version"] = 3;
  EXPECT_EQ(refused(v3), "no key \"template\"");
  nlohmann::json v4 = j;
  v4["version"] = 4;
  EXPECT_EQ(refused(v4), "version 4 is not 1, 2 or 3, the ones this checker reads");
}

}  // namespace
