// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/Utf8.h"

namespace {

using sensornet::CodePoint;
using sensornet::decodeUtf8;

TEST(Utf8Test, StrictWellFormedness) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Acceleration > 3", true},
      {"\xc2\x80", true},           // U+0080, the first two-byte code point
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},       // U+E000, just above them
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong U+007F
      {"\xe0\x9f\xbf", false},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},       // a continuation byte alone
      {"a\xe2\x82", false},  // cut short at the end
      {"\xe2\x82"
       "a",
       false},
      {"\xc3\xa9\xc3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(sensornet::isValidUtf8(text), valid) << text;
}

// The code point at each position, from the lead byte's bits and six of each continuation byte;
// none where the bytes there are not well-formed.
TEST(Utf8Test, DecodesTheCodePointAtAPosition) {
  const struct {
    std::string text;
    std::size_t at;
    std::optional<std::uint32_t> value;
    std::size_t length;
  } cases[] = {
      {"A", 0, 0x41, 1},
      {std::string(1, '\0'), 0, 0, 1},
      {"\x7f", 0, 0x7F, 1},
      {"\xc2\x80", 0, 0x80, 2},
      {"\xc2\x85", 0, 0x85, 2},
      {"\xdf\xbf", 0, 0x7FF, 2},
      {"\xe0\xa0\x80", 0, 0x800, 3},
      {"\xef\xb7\x90", 0, 0xFDD0, 3},
      {"\xef\xbf\xbe", 0, 0xFFFE, 3},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"ab\xc3\xa9", 2, 0xE9, 2},
      {"\xc3\xa9", 1, std::nullopt, 0},  // a continuation byte is no start
      {"\xe2\x82", 0, std::nullopt, 0},  // cut short
      {"\xe2\x82z", 0, std::nullopt, 0},
      {"\xc0\x80", 0, std::nullopt, 0},
      {"\xed\xa0\x80", 0, std::nullopt, 0},
      {"\xf4\x90\x80\x80", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.at << " of " << c.text.size());
    const std::optional<CodePoint> got = decodeUtf8(c.text, c.at);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value);
    EXPECT_EQ(got->length, c.length);
  }
}

}  // namespace
