// SPDX-License-Identifier: MIT
// The checker's HTML report from a real fleet check of the feed's own records, doctored, and a
// series made by hand: its figures against fleetSummaryJson read by nlohmann-json, its verdict
// in the text summary's words, outside text kept text, and each second's latency quantiles
// against LatencyHistogram filled value by value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "check/CheckReport.h"
#include "check/FleetReport.h"
#include "check/LatencyHistogram.h"
#include "report/HtmlText.h"
#include "testing/Browser.h"
#include "testing/CaseName.h"
#include "testing/ReportFixture.h"

namespace {

using sensornet::check::FleetSummary;
using sensornet::check::LatencyHistogram;
using sensornet::check::SparseLatency;
using sensornet::check::sparseQuantile;

SparseLatency sparseOf(const std::vector<std::uint64_t>& values) {
  std::map<std::uint32_t, std::uint64_t> counts;
  SparseLatency s;
  for (const std::uint64_t v : values) {
    ++counts[static_cast<std::uint32_t>(LatencyHistogram::bucketOf(v))];
    s.maxUs = std::max(s.maxUs, v);
  }
  s.buckets.assign(counts.begin(), counts.end());
  return s;
}

TEST(CheckReportTest, ASecondsQuantilesAreLatencyHistogramsOfItsValues) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint64_t> values(1 + rng() % 2000);
    std::uniform_real_distribution<double> exponent(0, 26);
    for (auto& v : values) v = static_cast<std::uint64_t>(std::exp2(exponent(rng)));
    LatencyHistogram h;
    for (const std::uint64_t v : values) h.add(v);
    const SparseLatency sparse = sparseOf(values);
    for (const double q : {0.001, 0.5, 0.9, 0.99, 0.999, 1.0})
      ASSERT_EQ(sparseQuantile(sparse, q), h.quantile(q)) << "round " << round << " q " << q;
  }
}

struct QuantileCase {
  const char* name;
  std::vector<std::uint64_t> values;
  double q;
  std::uint64_t want;
};

class SparseQuantileTest : public ::testing::TestWithParam<QuantileCase> {};

// Hand-worked: below 256 every value is its own bucket; 1000 lies in [1000, 1004), shown by its
// middle 1001, and never above the largest value.
TEST_P(SparseQuantileTest, ByHand) {
  EXPECT_EQ(sparseQuantile(sparseOf(GetParam().values), GetParam().q), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseQuantileTest,
    ::testing::Values(QuantileCase{"MedianOfFourIsTheSecond", {100, 100, 100, 200}, 0.5, 100},
                      QuantileCase{"P99OfFourIsTheFourth", {100, 100, 100, 200}, 0.99, 200},
                      QuantileCase{"Lone", {7}, 0.5, 7},
                      QuantileCase{"BucketMiddle", {1000, 1003, 5000}, 0.5, 1001},
                      QuantileCase{"NeverAboveTheMax", {1000, 1000}, 1.0, 1000},
                      QuantileCase{"TopBucketIsTheMax",
                                   {std::uint64_t{1} << 41, 3},
                                   1.0,
                                   std::uint64_t{1} << 41}),
    sensornet::testing::caseName<QuantileCase>);

const FleetSummary& doctored() {
  static const FleetSummary s = sensornet::testing::doctoredFleetSummary();
  return s;
}

TEST(CheckReportTest, TheFixtureIsWhatItsDoctoringMade) {
  // Counted from its making: 8 + 1 lost, one repeated, one changed, of 6 * 20 + 1 - 9 records.
  EXPECT_EQ(doctored().nodes, 6U);
  EXPECT_EQ(doctored().received, 112U);
  EXPECT_EQ(doctored().missing, 9U);
  EXPECT_EQ(doctored().duplicates, 1U);
  EXPECT_EQ(doctored().corrupt, 1U);
  ASSERT_EQ(doctored().losses.size(), 2U);
  ASSERT_TRUE(doctored().firstCorrupt);
  EXPECT_NE(doctored().firstCorrupt->text.find("<script>"), std::string::npos);
}

// Every value of fleetSummaryJson as its data-figure text: a count exactly, a figure of
// milliseconds or seconds to its rounding, null as "none".
void expectFiguresEqualJson(const std::map<std::string, std::string>& figures,
                            const nlohmann::json& json) {
  std::size_t compared = 0;
  for (const auto& [key, value] : json.items()) {
    std::vector<std::pair<std::string, nlohmann::json>> leaves;
    if (value.is_object()) {
      for (const auto& [inner, v] : value.items()) leaves.emplace_back(key + "." + inner, v);
    } else {
      leaves.emplace_back(key, value);
    }
    for (const auto& [name, v] : leaves) {
      ASSERT_EQ(figures.count(name), 1U) << name;
      const std::string& shown = figures.at(name);
      if (v.is_null()) {
        EXPECT_EQ(shown, "none") << name;
      } else if (v.is_number_unsigned()) {
        EXPECT_EQ(shown, std::to_string(v.get<std::uint64_t>())) << name;
      } else {
        EXPECT_NEAR(std::stod(shown), v.get<double>(), 5e-4) << name;
      }
      ++compared;
    }
  }
  EXPECT_EQ(figures.size(), compared);  // and no figure that the JSON lacks
}

TEST(CheckReportTest, EveryFigureIsTheJsonSummarysAndTheVerdictItsTextsWords) {
  FleetSummary s = doctored();
  s.latency = sensornet::check::LatencyFigures{0.1, 0.12, 0.2, 0.2, 0.2};
  s.seconds = 4.5;
  const std::string html =
      sensornet::check::checkReportHtml(s, sensornet::testing::handSeries(), {});
  expectFiguresEqualJson(sensornet::testing::domFigures(html),
                         nlohmann::json::parse(sensornet::check::fleetSummaryJson(s)));
  const std::string text = sensornet::check::fleetSummaryText(s, false);
  ASSERT_TRUE(text.starts_with("failed: "));
  EXPECT_NE(html.find("<div class=\"verdict failed\" id=\"verdict\"><p>failed: "),
            std::string::npos);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_NE(html.find("<p>" + sensornet::report::escaped(text.substr(at, end - at)) + "</p>"),
              std::string::npos)
        << text.substr(at, end - at);
  // Without latency the figure is none, as the JSON's null.
  const FleetSummary plain = doctored();
  expectFiguresEqualJson(
      sensornet::testing::domFigures(sensornet::check::checkReportHtml(plain, {}, {})),
      nlohmann::json::parse(sensornet::check::fleetSummaryJson(plain)));
}

TEST(CheckReportTest, AnOkRunIsGreenAndStrictCountsDuplicates) {
  FleetSummary s;
  s.nodes = 2;
  s.received = s.verified = 10;
  const std::string ok = sensornet::check::checkReportHtml(s, {}, {});
  EXPECT_NE(ok.find("<div class=\"verdict ok\" id=\"verdict\"><p>ok: 10 records"),
            std::string::npos);
  s.duplicates = 1;
  sensornet::check::CheckReportSettings strict;
  strict.strict = true;
  EXPECT_NE(sensornet::check::checkReportHtml(s, {}, strict).find("verdict failed"),
            std::string::npos);
  EXPECT_NE(sensornet::check::checkReportHtml(s, {}, {}).find("verdict ok"), std::string::npos);
}

TEST(CheckReportTest, NoOutsideTextBecomesMarkup) {
  const std::string html = sensornet::check::checkReportHtml(
      doctored(), sensornet::testing::handSeries(), sensornet::testing::attackSettings());
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  const std::string shown = sensornet::report::escaped(sensornet::testing::kAttack);
  EXPECT_NE(html.find("/tmp/" + shown + ".jsonl"), std::string::npos);  // the setting
  EXPECT_NE(html.find(sensornet::report::escaped(doctored().firstCorrupt->text)),
            std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CheckReportTest, TheSecondsRunWholeAndTheLatencyIsInMilliseconds) {
  const std::string html =
      sensornet::check::checkReportHtml(doctored(), sensornet::testing::handSeries(), {});
  // Received per second: 1000 to 1004 with 1002 drawn as an empty second, one line of 5 points.
  const std::size_t chart = html.find("<title>Records received per second</title>");
  ASSERT_NE(chart, std::string::npos);
  const std::size_t d = html.find(" d=\"", chart);
  const std::string path = html.substr(d, html.find('"', d + 4) - d);
  EXPECT_EQ(occurrences(path, "M"), 1U);
  EXPECT_EQ(occurrences(path, "L"), 4U);
  // The latency chart: p50, p99 and max of at most 0.2 ms, so its axis ends at 0.20 ms (steps
  // of 0.05).
  const std::size_t latency = html.find("<title>Latency per second</title>");
  ASSERT_NE(latency, std::string::npos);
  const std::string svg = html.substr(latency, html.find("</svg>", latency) - latency);
  EXPECT_NE(svg.find(">0.20<"), std::string::npos);
  EXPECT_EQ(svg.find(">0.25<"), std::string::npos);
  EXPECT_NE(svg.find(">latency (ms)<"), std::string::npos);
  // Second 1003 has no latency: each of the three lines breaks there (two runs each).
  EXPECT_EQ(occurrences(svg, "<path"), 3U);
  EXPECT_EQ(occurrences(svg, "<circle"), 3U);  // 1004 alone after the gap, in each line
  // The whole run by octave: 10 us in [8, 16), 50 in [32, 64), 100 and 120 in [64, 128), 200 in
  // [128, 256): labels from 0.008 ms, counts 5, 1, 4, 1.
  const std::size_t whole = html.find("<title>Latency distribution");
  ASSERT_NE(whole, std::string::npos);
  const std::string bars = html.substr(whole, html.find("</svg>", whole) - whole);
  for (const char* label : {">0.008<", ">0.016<", ">0.032<", ">0.064<", ">0.128<", ">5<", ">4<"})
    EXPECT_NE(bars.find(label), std::string::npos) << label;
  EXPECT_EQ(occurrences(bars, "fill=\"#0072b2\""), 5U);
}

TEST(CheckReportTest, LossesStayReadableAtAMillionNodes) {
  FleetSummary s;
  s.nodes = 1000000;
  // By hand: 600 nodes lose 1, 300 lose 3, 99 lose 100, node 777777 loses 5000.
  for (std::uint32_t n = 1; n <= 999; ++n)
    s.losses.push_back({n * 1000, n <= 600 ? 1U : n <= 900 ? 3U : 100U, {0}});
  s.losses.push_back({777777, 5000, {1, 2, 3}});
  for (const auto& l : s.losses) s.missing += l.missing;
  const std::string html = sensornet::check::checkReportHtml(s, {}, {});
  const std::size_t chart = html.find("<title>Nodes by records lost</title>");
  ASSERT_NE(chart, std::string::npos);
  const std::string bars = html.substr(chart, html.find("</svg>", chart) - chart);
  // Classes 0, 1, 2-3, ..., 4096-8191: 14 bars, whatever the number of nodes.
  EXPECT_EQ(occurrences(bars, "fill=\"#0072b2\""), 14U);
  for (const char* count : {">999000<", ">600<", ">300<", ">99<"})
    EXPECT_NE(bars.find(count), std::string::npos) << count;
  // The top table: the node that lost most first, then the 100s by node.
  const std::size_t top = html.find("<td>N777777</td><td>5000</td><td>1, 2, 3, ...</td>");
  ASSERT_NE(top, std::string::npos);
  EXPECT_LT(top, html.find("<td>N901000</td><td>100</td>"));
  EXPECT_EQ(occurrences(html, "<tr><td>N"), sensornet::check::kReportedLosses);
  EXPECT_NE(html.find("1000 of 1000000 nodes lost records"), std::string::npos);
}

}  // namespace
