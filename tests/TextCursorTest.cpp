// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "src/NumberText.h"
#include "src/TextCursor.h"

namespace {

using sensornet::internal::TextCursor;

// The cursor appends after what the string held and cuts it back to what was written.
TEST(TextCursorTest, AppendsAndCutsBack) {
  std::string out = "head:";
  {
    TextCursor c(out, 5 + 1 + 1 + 20 + sensornet::kShortestNumberCapacity + 3);
    c.literal("lit,");
    c.text("t");
    c.character(',');
    c.whole(std::numeric_limits<std::uint64_t>::max());
    c.character(',');
    c.shortest(0.1);
    char* at = c.position(3);
    at[0] = 'x';
    c.advanceTo(at + 1);
  }
  EXPECT_EQ(out, "head:lit,t,18446744073709551615,0.1x");
}

// A room summed too small is caught by the claims, even when the values written are short: a
// number counts at its capacity.
TEST(TextCursorTest, ARoomTooSmallForTheClaimsFailsInBuildsWithAssertions) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are off in this build";
#else
  const struct {
    const char* what;
    void (*write)(TextCursor&);
  } cases[] = {
      {"a number", [](TextCursor& c) { c.shortest(1.0); }},
      {"a whole number", [](TextCursor& c) { c.whole(7); }},
      {"a text", [](TextCursor& c) { c.text("0123456789"); }},
      {"a writer's capacity", [](TextCursor& c) { c.position(40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          std::string out;
          TextCursor cursor(out, 8);
          c.write(cursor);
        },
        "summed too small");
  }
#endif
}

}  // namespace
