// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "src/ShownText.h"

namespace {

using sensornet::kShownCharacters;
using sensornet::shownText;

// Every kind of byte, in both quotings: what a terminal would otherwise act on (control bytes,
// escape sequences, bytes of UTF-8) comes out as printable ASCII only.
TEST(ShownTextTest, EveryKindOfByte) {
  const struct {
    std::string value;
    char quote;
    const char* shown;
  } cases[] = {
      {"", '\'', "''"},
      {"plain text 42", '\'', "'plain text 42'"},
      {"it's", '\'', R"('it\'s')"},
      {"say \"hi\"", '\'', R"('say "hi"')"},
      {"say \"hi\"", '"', R"("say \"hi\"")"},
      {"it's", '"', R"("it's")"},
      {"back\\slash", '"', R"("back\\slash")"},
      {"\n\r\t", '\'', R"('\n\r\t')"},
      {std::string("\0\x01\x1b[2J\x7f", 7), '"', R"("\x00\x01\x1b[2J\x7f")"},
      {"caf\xc3\xa9", '\'', R"('caf\xc3\xa9')"},
      {"\xff\xfe", '"', R"("\xff\xfe")"},
      {"~ }", '\'', "'~ }'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(shownText(c.value, c.quote), c.shown);
  }
  EXPECT_EQ(sensornet::shownValue("a'b"), R"('a\'b')");
  EXPECT_EQ(sensornet::quoted("a\"b"), R"("a\"b")");
}

// At most kShownCharacters characters between the quotes, no escape cut in two, and "..." after
// the closing quote exactly when something was left out.
TEST(ShownTextTest, CutAtTheShownLength) {
  const std::string a(kShownCharacters, 'a');
  std::string escapes;  // kShownCharacters / 4 escapes of four characters fill the room exactly
  for (std::size_t i = 0; i < kShownCharacters / 4; ++i) escapes += "\\x01";
  const struct {
    std::string value;
    std::string between;  // what stands between the quotes
    bool cut;
  } cases[] = {
      {a, a, false},
      {a + "b", a, true},
      {a.substr(2) + "\n", a.substr(2) + "\\n", false},
      {a.substr(1) + "\n", a.substr(1), true},
      // The escape of the backslash does not fit in the last place: it is left out whole.
      {a.substr(1) + "\\x", a.substr(1), true},
      {std::string(kShownCharacters / 4, '\x01'), escapes, false},
      {std::string(kShownCharacters / 4, '\x01') + "z", escapes, true},
      {a.substr(2) + "\xff", a.substr(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    std::string expected(1, '\'');
    expected.append(c.between);
    expected.append(c.cut ? "'..." : "'");
    EXPECT_EQ(shownText(c.value, '\''), expected);
  }
}

}  // namespace
