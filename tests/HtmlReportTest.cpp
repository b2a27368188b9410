// SPDX-License-Identifier: MIT
// The report library: escaping of outside text, axis ticks, the document's policy, the charts'
// markup and the file written whole or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report/Axis.h"
#include "report/BarChart.h"
#include "report/HtmlDocument.h"
#include "report/HtmlText.h"
#include "report/LineChart.h"
#include "report/ReportFile.h"
#include "testing/CaseName.h"

namespace {

using sensornet::report::escaped;

// One row of the escape table: `name` labels the instantiated test through caseName, `text` is the
// outside input and `html` is the exact output expected from escaped().
struct EscapeCase {
  const char* name;
  std::string text;
  std::string html;
};

class HtmlEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// The comparison is exact, so it catches any missing replacement and also any extra one, such as
// an escaped tab or a rewritten valid multibyte character.
TEST_P(HtmlEscapeTest, OutsideTextCannotBecomeMarkup) {
  EXPECT_EQ(escaped(GetParam().text), GetParam().html);
}

// These three bytes are what each rejected input becomes in the rows below, so those rows can be
// built by concatenation.
const std::string kFffd = "\xEF\xBF\xBD";

// The rows fix the counts. The overlong "\xC0\xAF" and the cut "\xE2\x82" each give two
// replacements, one per byte. The well-formed C1 control "\xC2\x85" gives one. NUL, ESC and DEL
// each give one. Tab and newline pass through. An existing "&lt;" gets its '&' escaped again, so
// it stays visible text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlEscapeTest,
    ::testing::Values(EscapeCase{"ClosingTitleAndScript", "</title><script>alert(1)</script>",
                                 "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
                      EscapeCase{"AttributeBreakout", "x\" onload=\"alert(1)",
                                 "x&quot; onload=&quot;alert(1)"},
                      EscapeCase{"SingleQuotedBreakout", "a' b='c", "a&#39; b=&#39;c"},
                      EscapeCase{"ReferenceStaysText", "&lt;&amp;", "&amp;lt;&amp;amp;"},
                      EscapeCase{"CommentOpener", "<!-- x", "&lt;!-- x"},
                      EscapeCase{"InvalidByte",
                                 std::string("a\xFF"
                                             "b"),
                                 "a" + kFffd + "b"},
                      EscapeCase{"OverlongSlashIsTwoBytes", std::string("\xC0\xAF"), kFffd + kFffd},
                      EscapeCase{"CutSequence", std::string("\xE2\x82"), kFffd + kFffd},
                      EscapeCase{"NulAndControls", std::string("a\0b\x1b\x7f", 5),
                                 "a" + kFffd + "b" + kFffd + kFffd},
                      EscapeCase{"C1Control", std::string("\xC2\x85"), kFffd},
                      EscapeCase{"TabAndNewlineKept", "a\tb\nc", "a\tb\nc"},
                      EscapeCase{"Utf8Kept", "\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x93\xA1",
                                 "\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x93\xA1"}),
    sensornet::testing::caseName<EscapeCase>);

// `most` bounds the number of intervals. `first` and `step` are the expected start and spacing,
// and `count` is the number of tick values, including both ends.
struct TicksCase {
  const char* name;
  double low, high;
  int most;
  double first, step;
  std::size_t count;
};

class AxisTicksTest : public ::testing::TestWithParam<TicksCase> {};

// Hand-worked: the step is the smallest of 1, 2, 5 times a power of ten at least (high - low) /
// most; the ticks run from the step's multiple at or below low to the one at or above high.
TEST_P(AxisTicksTest, StepsOfOneTwoFiveCoverTheRange) {
  const TicksCase& c = GetParam();
  // Traced from the rows. Counts: 97 / 5 = 19.4, which rounds up to 20, giving ticks 0 to 100, six
  // of them. Millions: 246913.4 rounds up to 500000, giving 0 to 1.5M, four ticks. BelowZero: 19 /
  // 5 = 3.8 rounds up to 5, giving -10 to 15, six ticks. OffsetSeconds: 0.305 rounds up to 0.5,
  // giving 1.0 to 4.5, eight ticks. For an empty range, 3 to 3 yields 3 to 4 by 0.2.
  const sensornet::report::Ticks t = sensornet::report::niceTicks(c.low, c.high, c.most);
  EXPECT_DOUBLE_EQ(t.first, c.first);
  EXPECT_DOUBLE_EQ(t.step, c.step);
  // This is an ASSERT so that front() and back() below are never read on an empty vector.
  ASSERT_EQ(t.values.size(), c.count);
  // The ends must enclose the range, not merely have the right spacing.
  EXPECT_LE(t.values.front(), c.low);
  EXPECT_GE(t.values.back(), c.high);
}

INSTANTIATE_TEST_SUITE_P(Cases, AxisTicksTest,
                         ::testing::Values(TicksCase{"Counts", 0, 97, 5, 0, 20, 6},
                                           TicksCase{"Fractions", 0, 1, 5, 0, 0.2, 6},
                                           TicksCase{"EmptyRangeWidens", 3, 3, 5, 3, 0.2, 6},
                                           TicksCase{"ZeroRange", 0, 0, 5, 0, 0.2, 6},
                                           TicksCase{"Millions", 0, 1234567, 5, 0, 500000, 4},
                                           TicksCase{"BelowZero", -7, 12, 5, -10, 5, 6},
                                           TicksCase{"OffsetSeconds", 1.0, 4.05, 10, 1.0, 0.5, 8}),
                         sensornet::testing::caseName<TicksCase>);

// The step's decimals set the precision. With a step of 0.2, the float noise in 0.6000000000000001
// prints as "0.6". Negative zero loses its sign.
TEST(AxisTicksTest, LabelsShowTheStepsDecimalsAndNoMore) {
  using sensornet::report::tickLabel;
  EXPECT_EQ(tickLabel(0.6000000000000001, 0.2), "0.6");
  EXPECT_EQ(tickLabel(0.05, 0.05), "0.05");
  EXPECT_EQ(tickLabel(1200, 200), "1200");
  EXPECT_EQ(tickLabel(20000, 5000), "20k");
  EXPECT_EQ(tickLabel(1.5e6, 5e5), "1.5M");
  EXPECT_EQ(tickLabel(-0.0, 1), "0");
  EXPECT_EQ(tickLabel(12345, 1), "12345");  // a bar's count: whole, not shortened
}

// The search restarts one past each hit, so overlapping matches are counted too: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The same hostile string goes through every text-taking method, and the figure key carries a
// double quote meant to close its attribute.
TEST(HtmlDocumentTest, EveryTextGivenIsEscapedAndThePolicyForbidsEveryLoad) {
  const std::string attack = "</title><script>alert(1)</script><img src=x>";
  sensornet::report::HtmlDocument doc(attack);
  doc.heading(attack);
  doc.paragraph(attack);
  doc.verdict(false, {attack, attack});
  doc.figures({{"k\"><script>", attack, attack}});
  doc.table({attack}, {{attack}});
  const std::string html = doc.finish();
  EXPECT_EQ(occurrences(html, "<script"), 0U);
  EXPECT_EQ(occurrences(html, "<img"), 0U);
  // A single <title> means the attack's "</title>" never closed the document's own title.
  EXPECT_EQ(occurrences(html, "<title>"), 1U);
  // Title, h1, heading, paragraph, two verdict lines, the figure's label and value, the table's
  // header and cell.
  EXPECT_EQ(occurrences(html, "&lt;script&gt;alert(1)"), 10U);
  // The key appears inside a double-quoted attribute with its quote and angle brackets escaped, so
  // it cannot end the attribute.
  EXPECT_NE(html.find("data-figure=\"k&quot;&gt;&lt;script&gt;\""), std::string::npos);
  // default-src 'none' blocks every fetch the policy does not name, and only inline style is let
  // back in. base-uri and form-action are not covered by default-src, so they are set to 'none'
  // separately.
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                      "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">"),
            std::string::npos);
  // No element names a place to load from (every '<' of the texts is escaped, so each one left
  // opens markup), nor does the style.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<[^>]*\s(src|href|srcset|action)=)")));
  // The policy allows inline style, so the style itself must name nothing to load. In CSS that is
  // done through url( or @import.
  for (const char* load : {"url(", "@import"})
    EXPECT_EQ(html.find(load), std::string::npos) << load;
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
  EXPECT_TRUE(html.ends_with("</body></html>\n"));
}

TEST(LineChartTest, MissingValuesBreakTheLineAndALonePointIsADot) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  const std::string svg =
      sensornet::report::lineChartSvg({"Rates <b>",
                                       "seconds (s)",
                                       "per second (1/s)",
                                       {0, 1, 2, 3, 4, 5},
                                       {{"a</text><script>", {10, 20, none, 30, 40, none}},
                                        {"lone", {none, none, 5, none, none, none}}}});
  // Both the series name and the chart title come out escaped.
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_NE(svg.find("a&lt;/text&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(svg.find("Rates &lt;b&gt;"), std::string::npos);
  // Series a: two runs, M L then M L; series lone: one dot and a path of its one point.
  const std::size_t path = svg.find("<path");
  ASSERT_NE(path, std::string::npos);
  const std::string d = svg.substr(svg.find("d=\"", path));
  EXPECT_EQ(occurrences(d.substr(0, d.find("\"/>")), "M"), 2U);
  // The lone series has a single point and no segment to draw, so it alone gets a circle. Each run
  // of series a has two points.
  EXPECT_EQ(occurrences(svg, "<circle"), 1U);
  // The y ticks for 0 to 40: 0, 10, ..., 40, labelled; the x ticks 0.0 to 5.0 by 0.5.
  for (const char* label : {">0<", ">10<", ">40<", ">0.0<", ">5.0<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  EXPECT_NE(svg.find(">seconds (s)<"), std::string::npos);
  EXPECT_NE(svg.find(">per second (1/s)<"), std::string::npos);
}

TEST(LineChartTest, NoSecondsSaysNoData) {
  // With no x values at all, the chart shows a placeholder instead of a path.
  const std::string svg = sensornet::report::lineChartSvg({"t", "x", "y", {}, {{"a", {}}}});
  EXPECT_NE(svg.find(">no data<"), std::string::npos);
  EXPECT_EQ(svg.find("<path"), std::string::npos);
}

TEST(BarChartTest, OneBarEachWithItsCountAndLabelsThinnedWhenTheyWouldOverlap) {
  sensornet::report::BarChart few{"t", "x", "y", {"0", "1", "2-3"}, {900000, 3, 0}};
  const std::string svg = sensornet::report::barChartSvg(few);
  // One fill per bar, including the bar whose value is 0.
  EXPECT_EQ(occurrences(svg, "fill=\"#0072b2\""), 3U);
  // A count label is printed whole, matching tickLabel's "12345" rule.
  EXPECT_NE(svg.find(">900000<"), std::string::npos);
  EXPECT_NE(svg.find(">2-3<"), std::string::npos);
  // 40 labels of 13 characters in 1000 pixels: 25 px a bar, about 100 px a label: every 4th or 5th.
  sensornet::report::BarChart many{"t", "x", "y", {}, {}};
  for (int i = 0; i < 40; ++i) {
    many.labels.push_back("1048576-2097" + std::to_string(i % 10));
    many.values.push_back(i);
  }
  const std::string wide = sensornet::report::barChartSvg(many);
  EXPECT_EQ(occurrences(wide, "fill=\"#0072b2\""), 40U);
  const std::size_t shown = occurrences(wide, ">1048576-2097");
  EXPECT_GE(shown, 6U);
  // Labelling every 4th bar would show 10 labels, and every 5th would show 8. The bounds leave
  // slack on each side.
  EXPECT_LE(shown, 10U);
}

// --- The file ---

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so it needs a writable array. Each test gets its own
    // directory.
    char pattern[] = "/tmp/sensornet-report-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // remove_all also clears any temporary file left behind when a test stops midway.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // The names are sorted so that comparisons do not depend on the order of directory iteration.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(ReportFileTest, CommitReplacesTheOldReportWholeAndLeavesNothingElse) {
  const std::string path = dir_ + "/run.html";
  { std::ofstream(path) << "old report"; }
  std::string error;
  auto file = sensornet::report::ReportFile::open(path, error);
  ASSERT_TRUE(file) << error;
  // Until the commit the old report stays whole beside the temporary file.
  EXPECT_EQ(read(path), "old report");
  // The two files are the old report and the temporary file created by open().
  EXPECT_EQ(files().size(), 2U);
  // 3 << 20 is 3,145,728 bytes.
  const std::string document(3 << 20, 'x');  // larger than one write may take
  ASSERT_TRUE(file->commit(document, error)) << error;
  EXPECT_EQ(read(path), document);
  // After the commit, the temporary file has taken the report's name, so only that name is left.
  EXPECT_EQ(files(), std::vector<std::string>{"run.html"});
}

TEST_F(ReportFileTest, ARunThatEndsWithoutCommitLeavesNoFile) {
  std::string error;
  { auto file = sensornet::report::ReportFile::open(dir_ + "/run.html", error); }
  // Destroying the handle without a commit removes its temporary file and creates no report.
  EXPECT_TRUE(files().empty());
  auto moved = sensornet::report::ReportFile::open(dir_ + "/a.html", error);
  ASSERT_TRUE(moved);
  // The assignment destroys a's handle, which removes a's temporary file, so only b's temporary
  // file remains.
  moved = sensornet::report::ReportFile::open(dir_ + "/b.html", error);  // a's is removed
  ASSERT_TRUE(moved);
  EXPECT_EQ(files().size(), 1U);
  EXPECT_TRUE(files()[0].starts_with("b.html.tmp-"));
}

TEST_F(ReportFileTest, AnErrorNamesTheFileAndTheReason) {
  std::string error;
  const std::string missing = dir_ + "/no/such/dir/run.html";
  // open() fails at once because it creates its temporary file beside the report, in a directory
  // that does not exist. The error names the path and gives the system's reason.
  EXPECT_FALSE(sensornet::report::ReportFile::open(missing, error));
  EXPECT_EQ(error, "cannot write the report " + missing + ": No such file or directory");
  // A directory in the report's place: the rename fails, and the temporary file goes.
  const std::string taken = dir_ + "/taken.html";
  std::filesystem::create_directory(taken);
  // The directory is made non-empty so that renaming a file over it fails. open() still succeeds
  // because the temporary file goes into dir_.
  std::filesystem::create_directory(taken + "/inside");
  auto file = sensornet::report::ReportFile::open(taken, error);
  ASSERT_TRUE(file) << error;
  EXPECT_FALSE(file->commit("<!DOCTYPE html>", error));
  EXPECT_TRUE(error.starts_with("cannot write the report " + taken + ": ")) << error;
  // Destroying the handle after the failed commit removes the temporary file, leaving only the
  // directory.
  file.reset();
  EXPECT_EQ(files(), std::vector<std::string>{"taken.html"});
}

}  // namespace
