// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "src/JsonLines.h"
#include "src/Matching.h"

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
