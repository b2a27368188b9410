// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/ScratchText.h"

namespace {

TEST(JsonLinesTest, StringEscapesAsHandWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x1f\x20", 3), "\"\\u0000\\u001f \""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf4\x8f\xbf\xbf", "\"\xc3\xa9\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& [in, expected] : cases) {
    std::string out = "x";  // appends, keeps what was there
    sensornet::appendJsonString(out, in);
    EXPECT_EQ(out, "x" + expected);
  }
}

TEST(JsonLinesTest, MatchObjectAlone) {
  const sensornet::Criteria criteria = {"xxxx", "Pressure > 33", "xxxx"};
  std::string out;
  sensornet::appendJsonMatch(out, "N3", criteria, std::nullopt);
  EXPECT_EQ(out, "null");
  out.clear();
  const sensornet::Match match{12, 1, sensornet::Quantity::kPressure, 0, 25000.5};
  sensornet::appendJsonMatch(out, "N3", criteria, match);
  EXPECT_EQ(out,
            R"({"subscriber":"N3","criterion":"Pressure > 33","quantity":"pressure","sample":1,)"
            R"("value":25000.5})");
}

}  // namespace

namespace {

// A record written into a scratch is the record appended to a string, byte for byte, whatever the
// scratch held before: records of several lengths (matched or not, node names of 1 to 10 digits,
// the program's subscriber or a longer one) written one after another into one scratch, a short
// one after the longest, so that bytes a longer record left behind would show.
TEST(JsonLinesTest, ARecordWrittenIntoAScratchIsTheRecordAppended) {
  const sensornet::Criteria criteria = {"Temperature > 55", "xxxx", "xxxx"};
  struct Case {
    std::string node;
    std::string subscriber;
  };
  const Case cases[] = {{"N1", "sensor subscriber"},
                        {"N4294967295", "a subscriber of a longer name than the program's own"},
                        {"N7", "s"},
                        {"N123456", "sensor subscriber"}};
  std::mt19937 engine(20261218);
  auto data = std::make_unique<Notification>();
  sensornet::ScratchText scratch;
  std::size_t matched = 0;
  std::size_t longest = 0;
  for (std::uint64_t seq = 0; seq < 40; ++seq) {
    data->generate(engine, std::chrono::seconds(1'700'000'000) + std::chrono::seconds(seq));
    const std::optional<sensornet::Match> match = sensornet::findMatch(criteria, *data);
    matched += match ? 1 : 0;
    const Case& c = cases[seq % std::size(cases)];
    std::string appended = "kept";  // appended after what the string held
    sensornet::appendJsonRecord(appended, seq, 99, c.node, *data, c.subscriber, criteria, match);
    const std::string_view written =
        sensornet::writeJsonRecord(scratch, seq, 99, c.node, *data, c.subscriber, criteria, match);
    EXPECT_EQ(written, std::string_view(appended).substr(4)) << "seq " << seq;
    longest = std::max(longest, written.size());
  }
  // Both kinds of record occurred, and the lengths differed.
  EXPECT_GT(matched, 0U);
  EXPECT_LT(matched, 40U);
  EXPECT_GT(longest, 0U);
}

}  // namespace
