// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "src/Csv.h"

namespace {

TEST(CsvTest, FieldQuotedOnlyWhenItNeedsIt) {
  // Each pair is input and expected output: a comma, quote, LF or CR forces quotes and inner
  // quotes double, so a lone quote becomes four; empty input stays unquoted.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& [in, expected] : cases) {
    // Fresh for each case, so the comparison sees only what appendCsvField appended for that
    // input.
    std::string out;
    sensornet::appendCsvField(out, in);
    EXPECT_EQ(out, expected) << in;
  }
}

}  // namespace
