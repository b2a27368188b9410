// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/FleetOptions.h"
#include "templates/RecordTemplate.h"
#include "templates/TemplateMath.h"
#include "testing/CaseName.h"

namespace sensornet::templates {
namespace {

// The independent side: std::mt19937 (not the library's Mt19937) and each draw's formula written
// out from its definition in sensornet-feed(1).

// A double uniform in [a, b): the 64-bit x2 * 2^32 + x1 rounded to a double, over 2^64.
double realFrom(std::mt19937& rng, double a, double b) {
  // The first output becomes the low 32 bits and the second the high 32 bits; swapping them would
  // change every value and shift no draws, so only the values would disagree.
  const std::uint64_t x1 = rng();
  const std::uint64_t x2 = rng();
  // A 64-bit integer above 2^53 does not fit a double exactly and may round up: x1 = x2 =
  // 0xffffffff gives 2^64 - 1, which rounds to 2^64, so u would be exactly 1.0.
  double u = std::ldexp(static_cast<double>((x2 << 32) | x1), -64);
  // Keeps the result in [a, b) by replacing 1.0 with the largest double below it, 1 - 2^-53.
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  return u * (b - a) + a;
}

// An integer uniform in [a, b] by rejection of the outputs from n * floor((2^32 - 1) / n) up.
std::int64_t integerFrom(std::mt19937& rng, std::int64_t a, std::int64_t b) {
  // The range size in unsigned 64 bits, so the full int32 range gives n = 2^32 without overflow.
  const std::uint64_t n = static_cast<std::uint64_t>(b - a) + 1;
  // For n = 2^32 the scaling below would be 0, so the full range takes the raw output as it
  // stands: output 0 gives a = -2147483648.
  if (n == std::uint64_t{1} << 32) return a + static_cast<std::int64_t>(rng());
  // Example: n = 7 gives scaling = floor(4294967295 / 7) = 613566756 and n * scaling = 4294967292,
  // so the four outputs 4294967292 to 4294967295 are rejected. For n = 1, scaling = 4294967295 and
  // only the output 4294967295 is rejected, so even a one-value range draws at least once.
  const std::uint64_t scaling = 0xffffffffULL / n;
  std::uint64_t output = 0;
  do {
    output = rng();
  } while (output >= n * scaling);
  // output < n * scaling, so output / scaling lies in 0 .. n - 1.
  return a + static_cast<std::int64_t>(output / scaling);
}

// std::to_chars without a format writes the shortest text that reads back as the same double. 64
// bytes hold any such form.
std::string shortest(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// 400 bytes cover the widest case, a value near 1e308 with 17 decimals, about 309 integer digits
// plus sign, point and decimals. snprintf returns the length written, which becomes the string's
// size.
std::string fixed(double v, int decimals) {
  std::vector<char> buf(400);
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Parses a template the test expects to be valid. On failure it records a test failure with the
// document and the error, then returns the template of the document null so the calling test can
// still run.
RecordTemplate parsed(std::string_view document) {
  TemplateError error;
  auto t = RecordTemplate::parse(document, error);
  if (!t) ADD_FAILURE() << document << ": " << error.message();
  return t ? std::move(*t) : *RecordTemplate::parse("null", error);
}

// Data sets 0 .. count - 1 of node 1 with seed `seed`, a second apart.
std::vector<std::string> renderAll(const RecordTemplate& t, std::uint32_t seed, int count,
                                   std::int64_t epochMs = 1766000000123) {
  // The state is seeded once and carried through every render, so record i depends on the draws of
  // records 0 .. i - 1.
  TemplateState state = t.start(seed);
  std::vector<std::string> records;
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The context's fields are node, sequence number and instant in ms. Each record gets seq i and
    // an instant i seconds after epochMs. The loop reuses the output string, and push_back stores
    // each record.
    t.render(out, state, RecordContext{1, static_cast<std::uint64_t>(i), epochMs + i * 1000});
    records.push_back(out);
  }
  return records;
}

// One generator's value, with the draws it takes checked: the record is [EXPR, marker], where the
// marker int(-2147483648, 2147483647) is the next engine output as it stands, so a generator that
// draws once too often or too few shifts it.
struct DrawCase {
  // The case name shown in the test's parameter name.
  const char* name;
  // The generator call placed inside {{ }} as the first element of the record.
  const char* expression;
  // Seeds both the template's state and the reference engine.
  std::uint32_t seed;
  // Consumes from the reference engine exactly the draws the generator should take and returns the
  // text it should render.
  std::function<std::string(std::mt19937&)> expected;
};

// A parameterised fixture over kDrawCases.
class GeneratorTest : public ::testing::TestWithParam<DrawCase> {};

// Three records are checked, so a wrong draw count shows up in the marker of a later record even
// when the first record's value happens to match.
TEST_P(GeneratorTest, DrawsItsValueFromTheNodesEngine) {
  const DrawCase& c = GetParam();
  // The expression is spliced into a JSON string, so the marker follows it in the same record and
  // draws right after it.
  const RecordTemplate t =
      parsed(std::string("[\"{{") + c.expression + "}}\",\"{{int(-2147483648, 2147483647)}}\"]");
  // A reference engine seeded with the same seed as the template's state, on the assumption that
  // the engine starts from std::mt19937 at that seed.
  std::mt19937 rng(c.seed);
  const std::vector<std::string> records = renderAll(t, c.seed, 3);
  for (const std::string& record : records) {
    // The order of the draws matters: the expected value's draws come first, then the marker, as
    // the generators stand in the record.
    const std::string value = c.expected(rng);
    const std::int64_t marker = integerFrom(rng, -2147483648LL, 2147483647);
    EXPECT_EQ(record, "[" + value + "," + std::to_string(marker) + "]");
  }
}

// Cases at the edges of each generator: one-value ranges, int32 limits, double limits, decimals 0
// to 17, and the generators that draw nothing or draw without using the result.
const DrawCase kDrawCases[] = {
    {"int of one value", "int(5, 5)", 1,
     [](std::mt19937& r) { return std::to_string(integerFrom(r, 5, 5)); }},
    {"int over all of int32", "int(-2147483648, 2147483647)", 2,
     [](std::mt19937& r) {
       // The full int32 range maps the raw output by adding it to the bottom, matching
       // integerFrom's n = 2^32 shortcut.
       return std::to_string(-2147483648LL + static_cast<std::int64_t>(r()));
     }},
    {"int at the top of int32", "int(2147483646, 2147483647)", 3,
     [](std::mt19937& r) { return std::to_string(integerFrom(r, 2147483646, 2147483647)); }},
    {"int at the bottom of int32", "int(-2147483648, -2147483647)", 4,
     [](std::mt19937& r) { return std::to_string(integerFrom(r, -2147483648LL, -2147483647)); }},
    {"int of a small range", "int(-3, 3)", 5,
     [](std::mt19937& r) { return std::to_string(integerFrom(r, -3, 3)); }},
    {"uniform", "uniform(-40, 85)", 6,
     [](std::mt19937& r) { return shortest(realFrom(r, -40, 85)); }},
    {"uniform of one value", "uniform(5, 5)", 7,
     [](std::mt19937& r) { return shortest(realFrom(r, 5, 5)); }},
    {"uniform at the doubles' bounds", "uniform(-8.9e307, 8.9e307)", 8,
     [](std::mt19937& r) { return shortest(realFrom(r, -8.9e307, 8.9e307)); }},
    {"uniform with 0 decimals", "uniform(0, 100, 0)", 9,
     [](std::mt19937& r) { return fixed(realFrom(r, 0, 100), 0); }},
    {"uniform with 2 decimals", "uniform(-40, 85, 2)", 10,
     [](std::mt19937& r) { return fixed(realFrom(r, -40, 85), 2); }},
    {"uniform with 17 decimals", "uniform(-1e300, 1e300, 17)", 11,
     [](std::mt19937& r) { return fixed(realFrom(r, -1e300, 1e300), 17); }},
    {"bool(0) is always false", "bool(0)", 12,
     [](std::mt19937& r) {
       // bool(p) still draws one real even when p is 0 or 1, so later draws stay aligned.
       realFrom(r, 0, 1);
       return std::string("false");
     }},
    {"bool(1) is always true", "bool(1)", 13,
     [](std::mt19937& r) {
       // As with bool(0), the real is drawn and its value is ignored.
       realFrom(r, 0, 1);
       return std::string("true");
     }},
    {"bool(0.3)", "bool(0.3)", 14,
     [](std::mt19937& r) { return std::string(realFrom(r, 0, 1) < 0.3 ? "true" : "false"); }},
    {"choice of one still draws", "choice(\\\"only\\\")", 15,
     [](std::mt19937& r) {
       // One choice still draws int(0, 0), which itself rejects the output 2^32 - 1 and may draw
       // again.
       integerFrom(r, 0, 0);
       return std::string("\"only\"");
     }},
    {"choice of numbers and texts", "choice(1, 'two', 3.50)", 16,
     [](std::mt19937& r) {
       // Numbers are rendered as written, so 3.50 keeps its trailing zero. The single-quoted text
       // comes out as a JSON string in double quotes.
       const char* xs[] = {"1", "\"two\"", "3.50"};
       return std::string(xs[integerFrom(r, 0, 2)]);
     }},
    {"uuid", "uuid()", 17,
     [](std::mt19937& r) {
       // A uuid takes exactly four engine outputs, one per 32-bit word.
       const std::uint32_t w0 = r();
       const std::uint32_t w1 = (r() & 0xffff0fffU) | 0x00004000U;  // version 4
       const std::uint32_t w2 = (r() & 0x3fffffffU) | 0x80000000U;  // variant 10
       const std::uint32_t w3 = r();
       char buf[64];
       // The five groups are 8-4-4-4-12 hex digits. The last group is the low half of w2 in four
       // digits followed by w3 in eight.
       std::snprintf(buf, sizeof buf, "\"%08x-%04x-%04x-%04x-%04x%08x\"", w0, w1 >> 16, w1 & 0xffff,
                     w2 >> 16, w2 & 0xffff, w3);
       return std::string(buf);
     }},
    {"const number as written", "const(1.50)", 18,
     [](std::mt19937&) { return std::string("1.50"); }},
    {"const text", "const('a\\\\\\\"b')", 19,
     [](std::mt19937&) { return std::string("\"a\\\"b\""); }},
    {"walk pinned at its min", "walk(0, 5, 0, 0)", 20,
     [](std::mt19937& r) {
       // The step is drawn from [-step, step) even when min equals max; clamping to [0, 0] always
       // gives 0.
       realFrom(r, -5, 5);
       return std::string("0");
     }},
};
// caseName turns each case's name into the gtest parameter name.
INSTANTIATE_TEST_SUITE_P(Draws, GeneratorTest, ::testing::ValuesIn(kDrawCases),
                         sensornet::testing::caseName<DrawCase>);

TEST(TemplateTest, AWalkCarriesItsStateAndStaysWithinItsBounds) {
  // A step of 3 against bounds 1 apart pins the walk at min or max most data sets.
  const RecordTemplate t =
      parsed(R"(["{{walk(10, 3, 9.5, 10.5)}}", "{{walk(0, 0.25, -1, 1, 3)}}"])");
  // The reference engine and the two walk states mirror the template's state at seed 99.
  std::mt19937 rng(99);
  double v = 10, w = 0;
  int pinned = 0;
  for (const std::string& record : renderAll(t, 99, 50)) {
    // Each record draws the first walk's step, then the second's, in document order. Clamping
    // after adding the step keeps each walk in its bounds.
    v = std::clamp(v + realFrom(rng, -3, 3), 9.5, 10.5);
    w = std::clamp(w + realFrom(rng, -0.25, 0.25), -1.0, 1.0);
    // Counts the records where the first walk sits exactly on a bound.
    pinned += v == 9.5 || v == 10.5 ? 1 : 0;
    std::string want = "[";
    // The first walk has no decimals and renders in shortest form; the second renders with its 3
    // decimals.
    want.append(shortest(v)).append(",").append(fixed(w, 3)).append("]");
    EXPECT_EQ(record, want);
  }
  // The test demands that more than 10 of the 50 records be pinned, which the wide step should
  // give.
  EXPECT_GT(pinned, 10);
}

TEST(TemplateTest, NormalIsBoxMullerOnTheEngine) {
  // The second generator has a tiny spread around a large mean, which tests the tolerance scaled
  // by the value rather than by sd.
  const RecordTemplate t = parsed(R"(["{{normal(20, 2)}}", "{{normal(-1e6, 1e-3)}}"])");
  std::mt19937 rng(7);
  for (const std::string& record : renderAll(t, 7, 200)) {
    const auto j = nlohmann::json::parse(record);
    for (const auto& [mean, sd, got] :
         {std::tuple{20.0, 2.0, j[0].get<double>()}, std::tuple{-1e6, 1e-3, j[1].get<double>()}}) {
      // Each normal draws two reals, u1 then u2, and the two generators draw one after the other.
      const double u1 = realFrom(rng, 0, 1);
      const double u2 = realFrom(rng, 0, 1);
      // 1 - u1 lies in [2^-53, 1] because u1 < 1, so the log never sees 0.
      const double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * M_PI * u2);
      const double want = mean + sd * z;
      // A few ulp of the larger of the value and the spread: cos and log are the library's own.
      const double scale = std::max(std::fabs(want), sd);
      // Example: for mean -1e6 the scale is 1e6, whose ulp is 2^-33 (about 1.16e-10), so the
      // allowed error is about 9.3e-10.
      EXPECT_NEAR(got, want, 8 * (std::nextafter(scale, INFINITY) - scale)) << record;
    }
  }
}

TEST(TemplateTest, SineReadsTheInstantAndAddsItsNoise) {
  // From the reference: sine(60, 10, 20) has a period of 60 s, amplitude 10 and offset 20. The
  // second has a 0.5 s period, amplitude -3, offset 1, noise 0.25 and 4 decimals.
  const RecordTemplate t = parsed(R"(["{{sine(60, 10, 20)}}", "{{sine(0.5, -3, 1, 0.25, 4)}}"])");
  std::mt19937 rng(5);
  // The state uses the same seed 5 as the reference engine, which advances only for the noise of
  // the second sine.
  TemplateState state = t.start(5);
  std::string out;
  // Instants across zero, inside and on period boundaries, before 1970.
  for (const std::int64_t ms :
       {0LL, 15000LL, 30000LL, 45000LL, 59999LL, 60000LL, 1766000000123LL, -1LL, -250LL, 7LL}) {
    // Only the instant varies; seq stays 0.
    t.render(out, state, RecordContext{1, 0, ms});
    const auto j = nlohmann::json::parse(out);
    // A floored modulo, so instants before 1970 still map into [0, 1). Example: ms = -250 and p =
    // 500 give ((-250) + 500) % 500 = 250, a phase of 0.5.
    const auto phase = [&](std::int64_t p) { return static_cast<double>(((ms % p) + p) % p) / p; };
    const double want =
        20 + 10 * static_cast<double>(std::sin(2 * 3.14159265358979323846264L * phase(60000)));
    // The tolerance is a few ulp of the largest magnitude the value can reach, 20 + 10 = 30.
    EXPECT_NEAR(j[0].get<double>(), want, 4e-15 * 30) << ms;
    // The first sine takes no draw, so each instant uses exactly one real, the second sine's
    // noise.
    const double noisy = 1 + -3 * std::sin(2 * M_PI * phase(500)) + realFrom(rng, -0.25, 0.25);
    EXPECT_NEAR(j[1].get<double>(), noisy, 0.0001) << ms;
    // The text after the comma must be as long as the 4-decimal form plus one for the closing ']',
    // which checks the decimals without comparing digits that noise rounding could flip.
    EXPECT_EQ(out.substr(out.find(',') + 1).size(), fixed(noisy, 4).size() + 1) << out;
  }
}

// One argument for the math tests, with its name for the parameter.
struct MathCase {
  const char* name;
  double x;
};
class TemplateMathTest : public ::testing::TestWithParam<MathCase> {};

// The distance of `got` from `want` in units in the last place of `want`.
double ulps(double got, long double want) {
  const auto w = static_cast<double>(want);
  const double ulp = std::nextafter(std::fabs(w), INFINITY) - std::fabs(w);
  // The difference is taken in long double, so a got within a fraction of an ulp is not rounded to
  // 0 or 1.
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
}

TEST_P(TemplateMathTest, SineAndCosineOfTurnsWithinAFewUlp) {
  const double t = GetParam().x;
  // The reference takes the turn's fraction, t - floor(t) rounded to a double as the library's
  // reduction does, so that a large or negative t is not judged by long double's own pi error.
  const double fraction = t - std::floor(t);
  const long double angle = 2 * 3.14159265358979323846264338L * static_cast<long double>(fraction);
  const long double s = std::sin(angle), c = std::cos(angle);
  // Near a zero the true value is tiny; an absolute 2^-60 stands for the ulp of the rounded
  // angle, which no double argument can resolve further.
  EXPECT_TRUE(ulps(sineOfTurns(t), s) <= 4 || std::fabs(sineOfTurns(t) - s) < 0x1p-60)
      << t << " " << sineOfTurns(t) << " " << static_cast<double>(s);
  EXPECT_TRUE(ulps(cosineOfTurns(t), c) <= 4 || std::fabs(cosineOfTurns(t) - c) < 0x1p-60)
      << t << " " << cosineOfTurns(t) << " " << static_cast<double>(c);
}
// Turns at the exact zeros and extremes of sine and cosine, values just off them, and large and
// negative turns.
const MathCase kTurnCases[] = {
    {"zero", 0.0},
    {"an eighth", 0.125},
    {"a quarter", 0.25},
    {"just below a quarter", 0.25 - 0x1p-40},
    {"a half", 0.5},
    {"three quarters", 0.75},
    {"almost a turn", 1 - 0x1p-53},
    {"tiny", 1e-12},
    {"a tenth", 0.1},
    {"one third", 1.0 / 3},
    {"0.6180339887", 0.6180339887},
    {"negative", -0.3},
    {"many turns", 12345.678},
    {"0.999", 0.999},
};
INSTANTIATE_TEST_SUITE_P(Turns, TemplateMathTest, ::testing::ValuesIn(kTurnCases),
                         sensornet::testing::caseName<MathCase>);

class NaturalLogTest : public ::testing::TestWithParam<MathCase> {};
TEST_P(NaturalLogTest, WithinAFewUlpOfTheLibrary) {
  const double x = GetParam().x;
  // The reference log is taken in long double.
  const long double want = std::log(static_cast<long double>(x));
  // log(1) is exactly 0, whose ulp measure would be meaningless, so exact equality is required
  // instead.
  if (x == 1.0) {
    EXPECT_EQ(naturalLog(x), 0.0);
  } else {
    EXPECT_LE(ulps(naturalLog(x), want), 2) << x << " " << naturalLog(x);
  }
}
// 2^-53 is the smallest 1 - u1 the Box-Muller draw can pass to the log. The extremes of the double
// range are also included.
const MathCase kLogCases[] = {
    {"one", 1.0},
    {"two", 2.0},
    {"a half", 0.5},
    {"e", 2.718281828459045},
    {"just below one", 1 - 0x1p-53},
    {"just above one", 1 + 0x1p-52},
    {"the smallest of Box-Muller", 0x1p-53},
    {"sqrt of a half", 0.7071067811865476},
    {"sqrt of two", 1.4142135623730951},
    {"ten", 10.0},
    {"0.3", 0.3},
    {"1e-300", 1e-300},
    {"the smallest subnormal", 5e-324},
    {"the largest double", 1.7976931348623157e308},
};
INSTANTIATE_TEST_SUITE_P(Logs, NaturalLogTest, ::testing::ValuesIn(kLogCases),
                         sensornet::testing::caseName<MathCase>);

TEST(TemplateTest, TheContextsValuesAndTheirTexts) {
  const RecordTemplate t = parsed(
      R"({"s":"{{seq}}","n":"{{node}}","e":"{{epoch_ms}}","t":"{{time}}","x":"{{seq}}/{{node}}/{{epoch_ms}} at {{time}}"})");
  TemplateState state = t.start(1);
  std::string out;
  const std::int64_t ms = 1766000000123;
  // Node 1000000 and the largest uint64 seq, so the widest texts are checked.
  t.render(out, state, RecordContext{1000000, 18446744073709551615ULL, ms});
  // The local time, UTC + 3 h, from std::chrono.
  const auto local =
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)) +
      std::chrono::hours(3);
  // Splits the local instant into its day and its time within that day for the expected text.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  char iso[64];
  // The expected form is ISO 8601 local time with milliseconds and a fixed +03:00 offset.
  std::snprintf(iso, sizeof iso, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ld+03:00", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  // As whole values, seq and epoch_ms render as JSON numbers and the node renders as the string N
  // followed by its number. Inside text they are spliced as the same characters.
  EXPECT_EQ(out,
            std::string(R"({"s":18446744073709551615,"n":"N1000000","e":1766000000123,"t":")") +
                iso + R"(","x":"18446744073709551615/N1000000/1766000000123 at )" + iso + "\"}");
  EXPECT_TRUE(t.carriesSeq() && t.carriesNode() && t.carriesInstant() && t.readsInstant());
  // The instant is read back from the rendered record.
  EXPECT_EQ(t.epochMsOf(out), ms);
}

TEST(TemplateTest, CopiesLiteralsAsTheyStandWithoutTheSpaceBetweenTokens) {
  const RecordTemplate t = parsed(
      "{ \"a\" : 1.50 ,\n\t\"b\" : [ -0 , 1E+2 , 1e-999 , 0.000e999 , true , false , null , { } , "
      "[ ] ],\r\n"
      "  \"c\" : \"\\u00e9 \\/ \\\" {not an expression}\", \"d\\n\" : \"\\u007b{seq}}\",\n"
      "  \"e\" : \"\\uD83D\\uDE00\" }");
  EXPECT_EQ(
      renderAll(t, 1, 1)[0],
      R"({"a":1.50,"b":[-0,1E+2,1e-999,0.000e999,true,false,null,{},[]],"c":"\u00e9 \/ \" {not an expression}","d\n":"\u007b{seq}}","e":"\uD83D\uDE00"})");
  // A template without expressions carries none of the context values.
  EXPECT_FALSE(t.carriesSeq() || t.carriesNode() || t.carriesInstant() || t.readsInstant());
}

TEST(TemplateTest, EmbedsExpressionsInTextEscapingWhatTheyWrite) {
  const RecordTemplate t = parsed(
      R"(["plant-{{node}}", "{{uniform(0, 1, 2)}} C", "{{bool(1)}}{{int(7, 7)}}", "say {{choice('a\\\"b\\\\', \"tab\tx\")}}!", "{{ const(\"q\\\"\") }}"])");
  // Replays the draws in record order: uniform, bool(1)'s ignored real, int(7, 7), then the
  // choice. const draws nothing.
  std::mt19937 rng(3);
  const std::string u = fixed(realFrom(rng, 0, 1), 2);
  realFrom(rng, 0, 1);
  integerFrom(rng, 7, 7);
  const char* picks[] = {R"(a\"b\\)", R"(tab\u0009x)"};
  const std::string pick = picks[integerFrom(rng, 0, 1)];
  EXPECT_EQ(renderAll(t, 3, 1)[0],
            "[\"plant-N1\",\"" + u + " C\",\"true7\",\"say " + pick + "!\",\"q\\\"\"]");
  // A whole-value expression is not carried when it only stands in text.
  EXPECT_FALSE(t.carriesNode());
}

TEST(TemplateTest, RenderKeepsItsBufferOnceItHeldTheLargestRecord) {
  // Each element has a width fixed by the generator's bound: the widest uniform, a uuid and a
  // time.
  const RecordTemplate t =
      parsed(R"({"v":["{{uniform(-1e300, 1e300, 17)}}","{{uuid()}}","{{time}}"]})");
  TemplateState state = t.start(1);
  std::string out;
  // The first render at instant 0 must leave room for every later record.
  t.render(out, state, RecordContext{1, 0, 0});
  const char* data = out.data();
  const std::size_t capacity = out.capacity();
  for (std::uint64_t i = 1; i < 200; ++i) {
    t.render(out, state, RecordContext{1, i, static_cast<std::int64_t>(i) * 1000});
    // ASSERT stops at the first reallocation, which would show that a later record outgrew the
    // buffer.
    ASSERT_EQ(out.data(), data);
    ASSERT_EQ(out.capacity(), capacity);
  }
}

TEST(TemplateTest, EveryRecordIsJsonAndAReplayFromACopiedStateIsTheSame) {
  const RecordTemplate t = parsed(
      R"({"id":"{{uuid()}}","g":{"lat":"{{walk(48.1, 0.001, -90, 90, 6)}}","lon":"{{walk(11.5, 0.001, -180, 180, 6)}}"},"on":"{{bool(0.5)}}","s":"{{choice('ok','fault')}}"})");
  TemplateState state = t.start(11);
  std::string out, again;
  // Copies the state before each render, so a record can be replayed from its own starting state.
  std::vector<TemplateState> checkpoints;
  std::vector<std::string> records;
  for (std::uint64_t i = 0; i < 40; ++i) {
    checkpoints.push_back(state);
    t.render(out, state, RecordContext{1, i, 0});
    // Every record must be accepted by nlohmann::json as a complete document.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    records.push_back(out);
  }
  // Replaying from the copy taken before record 25 must repeat records 25 to 39 byte for byte,
  // without touching the original state.
  TemplateState from = checkpoints[25];
  for (std::uint64_t i = 25; i < 40; ++i) {
    t.render(again, from, RecordContext{1, i, 0});
    EXPECT_EQ(again, records[i]);
  }
  // A copied template started from the same seed, with instant 0 as in the loop, must reach the
  // same last record.
  const RecordTemplate copy = t;
  EXPECT_EQ(renderAll(copy, 11, 40, 0).back(), records.back());
}

// The expected location of a parse error, and the start of its reason.
struct ErrorCase {
  const char* name;
  std::string document;
  // One-based. In the record limit case the column counts bytes.
  std::size_t line, column;
  const char* expression;
  const char* reason;  // the start of the reason
};
class TemplateErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateErrorTest, NamesTheLineColumnAndExpression) {
  const ErrorCase& c = GetParam();
  TemplateError error;
  // Parsing must fail. The error's fields are then checked one by one, each with the full message.
  EXPECT_FALSE(RecordTemplate::parse(c.document, error));
  EXPECT_EQ(error.line, c.line) << error.message();
  EXPECT_EQ(error.column, c.column) << error.message();
  EXPECT_EQ(error.expression, c.expression) << error.message();
  // Only a prefix is compared, so the rest of the reason can carry detail.
  EXPECT_EQ(error.reason.substr(0, std::string_view(c.reason).size()), c.reason) << error.message();
}

// Example: in {"a": {{seq}}} column 7 opens an object and column 8, the second '{', is where a
// field name must stand.
const ErrorCase kErrorCases[] = {
    {"not JSON: cut short", "{\"a\": 1,\n \"b\": ", 2, 7, "", "not JSON"},
    {"not JSON: a trailing comma", "[1, 2,]", 1, 7, "", "not JSON"},
    {"not JSON: two values", "{} {}", 1, 4, "", "not JSON: more after"},
    {"not JSON: a bare expression", "{\"a\": {{seq}}}", 1, 8, "", "not JSON: a field name"},
    {"not JSON: a control character in a string", "[\"a\tb\"]", 1, 4, "", "not JSON"},
    {"not JSON: a bad escape", "[\"a\\x\"]", 1, 4, "", "not JSON"},
    // A lone surrogate names no character: copied as it stands, the record is refused by JSON
    // readers (nlohmann-json among them).
    {"not JSON: a lone low surrogate", "[\"a\\uDDD0\"]", 1, 4, "", "not JSON"},
    {"not JSON: a high surrogate alone", "[\"\\uD83Dx\"]", 1, 3, "", "not JSON"},
    {"not JSON: a high surrogate before another", "[\"\\uD83D\\u0041\"]", 1, 3, "", "not JSON"},
    {"a literal beyond a double", "[0, -1.5e999]", 1, 5, "", "the number -1.5e999 is beyond"},
    {"a literal of many digits beyond a double", "[" + std::string(400, '9') + "]", 1, 2, "",
     "the number 9999"},
    {"not JSON: a leading zero", "[01]", 1, 3, "", "not JSON"},
    {"not JSON: not UTF-8", "[\"\xff\"]", 1, 3, "", "not JSON: the bytes"},
    {"not JSON: too deep", std::string(300, '[') + std::string(300, ']'), 1, 257, "",
     "not JSON: nested"},
    {"an unknown generator", "{\n  \"a\": \"{{ foo(1) }}\"\n}", 2, 9, "{{ foo(1) }}",
     "unknown generator 'foo'"},
    {"an empty expression", "[\"{{ }}\"]", 1, 3, "{{ }}", "no generator"},
    {"too few arguments", "[\"{{int(1)}}\"]", 1, 3, "{{int(1)}}", "int takes 2 arguments"},
    {"too many arguments", "[\"{{uniform(1, 2, 3, 4)}}\"]", 1, 3, "{{uniform(1, 2, 3, 4)}}",
     "uniform takes 2 to 3"},
    {"a generator with arguments written bare", "[\"x {{ int}}\"]", 1, 5, "{{ int}}",
     "int takes 2 arguments (int(a, b)), not 0"},
    {"arguments to seq", "[\"{{seq(1)}}\"]", 1, 3, "{{seq(1)}}", "seq takes no arguments"},
    {"choice of none", "[\"{{choice()}}\"]", 1, 3, "{{choice()}}", "choice takes 1 to"},
    {"a text for a number", "[\"{{uniform('a', 1)}}\"]", 1, 3, "{{uniform('a', 1)}}",
     "argument 1 of uniform must be a number"},
    {"int of a fraction", "[\"{{int(1.5, 2)}}\"]", 1, 3, "{{int(1.5, 2)}}",
     "argument 1 of int must be a whole"},
    {"int beyond int32", "[\"{{int(0, 2147483648)}}\"]", 1, 3, "{{int(0, 2147483648)}}",
     "argument 2 of int"},
    {"int with a > b", "[\"{{int(5, 1)}}\"]", 1, 3, "{{int(5, 1)}}", "int(a, b) needs a <= b"},
    {"uniform with a > b", "[\"{{uniform(2, 1)}}\"]", 1, 3, "{{uniform(2, 1)}}",
     "uniform(a, b) needs a <= b"},
    {"uniform too wide", "[\"{{uniform(-1.7e308, 1.7e308)}}\"]", 1, 3,
     "{{uniform(-1.7e308, 1.7e308)}}", "uniform(a, b): b - a"},
    {"a number beyond a double", "[\"{{const(1e999)}}\"]", 1, 3, "{{const(1e999)}}",
     "the number 1e999"},
    {"decimals 18", "[\"{{uniform(0, 1, 18)}}\"]", 1, 3, "{{uniform(0, 1, 18)}}",
     "the decimals of uniform"},
    {"bool above 1", "[\"{{bool(1.01)}}\"]", 1, 3, "{{bool(1.01)}}", "bool(p) needs 0 <= p <= 1"},
    {"normal with a negative sd", "[\"{{normal(0, -1)}}\"]", 1, 3, "{{normal(0, -1)}}",
     "normal(mean, sd) needs sd >= 0"},
    {"walk starting outside", "[\"{{walk(5, 1, 0, 4)}}\"]", 1, 3, "{{walk(5, 1, 0, 4)}}",
     "walk(start, step, min, max) needs min <= start"},
    {"walk with min > max", "[\"{{walk(0, 1, 1, 0)}}\"]", 1, 3, "{{walk(0, 1, 1, 0)}}",
     "walk(start, step, min, max) needs min <= max"},
    {"sine of period 0", "[\"{{sine(0, 1, 0)}}\"]", 1, 3, "{{sine(0, 1, 0)}}", "sine: the period"},
    {"a field name over the limit", "{\"" + std::string(257, 'k') + "\": 1}", 1, 2, "",
     "a field name of 257 bytes"},
    {"a record over the limit",
     "[" +
         [] {
           // 9000 elements of 20 bytes each, followed by a final 0.
           std::string s;
           for (int i = 0; i < 9000; ++i) s += "\"{{uniform(0, 1)}}\",";
           return s;
         }() +
         "0]",
     // After value k the bound is 33k bytes (32 a shortest number, 1 a comma), over 262144 at
     // k = 7944, whose "{{" stands after '[' and 7943 elements of 20 bytes and its quote.
     1, 1 + 7943 * 20 + 2, "{{uniform(0, 1)}}", "the record could be over 262144 bytes"},
    {"a nested '{{'", "[\"x {{ int(1, {{2}}) }}\"]", 1, 5, "{{ int(1, {{2}}",
     "a '{{' inside an expression"},
    {"a '{{' never closed", "[\"{{seq\"]", 1, 3, "{{seq", "a '{{' without its '}}'"},
    {"an expression in a field name", "{\"{{seq}}\": 1}", 1, 3, "{{seq}}",
     "an expression in a field name"},
    {"an unclosed text argument", "[\"{{choice('a)}}\"]", 1, 3, "{{choice('a)}}",
     "a text argument without"},
    {"more after the call", "[\"{{seq() x}}\"]", 1, 3, "{{seq() x}}", "more after the expression"},
};
INSTANTIATE_TEST_SUITE_P(Errors, TemplateErrorTest, ::testing::ValuesIn(kErrorCases),
                         sensornet::testing::caseName<ErrorCase>);

TEST(TemplateTest, TheMessageNamesWhatItHas) {
  TemplateError error;
  ASSERT_FALSE(RecordTemplate::parse("[\"{{int(2, 1)}}\"]", error));
  EXPECT_EQ(error.message(), "line 1, column 3: `{{int(2, 1)}}`: int(a, b) needs a <= b");
  ASSERT_FALSE(RecordTemplate::parse("[", error));
  EXPECT_EQ(error.message(),
            "line 1, column 2: not JSON: the document ends where a value should be");
  // A file that cannot be read has no location: the line is 0 and the message carries only the
  // system's reason.
  ASSERT_FALSE(readTemplateFile("/nonexistent/template.json", error));
  EXPECT_EQ(error.line, 0U);
  EXPECT_EQ(error.message(), "cannot read it: No such file or directory");
}

TEST(TemplateTest, TheOptionReaderNamesTheFileAndWhereItIsWrong) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("template-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string bad = (dir / "bad.json").string(), good = (dir / "good.json").string();
  std::ofstream(bad) << "{\n  \"a\": \"{{ int(2, 1) }}\"\n}\n";
  std::ofstream(good) << R"({"seq": "{{seq}}"})";
  std::optional<RecordTemplate> record;
  // The option reader prefixes --template and the path to the parse error's message.
  EXPECT_EQ(cli::readTemplateOption(bad, record),
            "--template: " + bad + ": line 2, column 9: `{{ int(2, 1) }}`: int(a, b) needs a <= b");
  // After a failure the optional must still be empty.
  EXPECT_FALSE(record);
  EXPECT_EQ(cli::readTemplateOption((dir / "none.json").string(), record),
            "--template: " + (dir / "none.json").string() +
                ": cannot read it: No such file or directory");
  EXPECT_EQ(cli::readTemplateOption("", record), "--template: the file name is empty");
  // Success is reported as no message, with the template stored in the optional.
  EXPECT_EQ(cli::readTemplateOption(good, record), std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->carriesSeq());
  // Removes the files and directory the test created.
  std::filesystem::remove_all(dir);
}

// What a received record says of itself: the rendered record, and doctored ones that must give
// none rather than a wrong value.
struct ReadCase {
  const char* name;
  std::string record;
  // The value the test expects to be read, or none when the record must not yield one.
  std::optional<std::uint64_t> seq;
  std::optional<std::uint32_t> node;
  std::optional<std::int64_t> epochMs;
};
class RecordReadTest : public ::testing::TestWithParam<ReadCase> {};

// seq appears at two places. The reads look at fixed positions, so moving fields or changing their
// types must give none.
constexpr const char* kReadTemplate =
    R"({"meta":{"seq":"{{seq}}","node":"{{node}}"},"v":["{{uniform(0,1)}}","{{epoch_ms}}"],"seq":"{{seq}}"})";

// Each reader is checked on its own, so one corrupted field leaves the others readable.
TEST_P(RecordReadTest, ReadsTheValueAtItsPlaceOrNone) {
  const RecordTemplate t = parsed(kReadTemplate);
  const ReadCase& c = GetParam();
  EXPECT_EQ(t.seqOf(c.record), c.seq);
  EXPECT_EQ(t.nodeOf(c.record), c.node);
  EXPECT_EQ(t.epochMsOf(c.record), c.epochMs);
}

// The corrupted cases cover moved fields, wrong types, fractions, trailing or extra data, a cut,
// values beyond range, signs and leading zeros, N0, a renamed key and a missing element.
const ReadCase kReadCases[] = {
    {"as rendered", R"({"meta":{"seq":12,"node":"N7"},"v":[0.5,1766000000123],"seq":12})", 12, 7,
     1766000000123},
    {"with spaces", " {\"meta\" : {\"seq\" : 0 , \"node\":\"N1\"}, \"v\":[1, -5], \"seq\":0}\n", 0,
     1, -5},
    {"the largest values",
     R"({"meta":{"seq":18446744073709551615,"node":"N1000000"},"v":[0,-9223372036854775808],"seq":1})",
     18446744073709551615ULL, 1000000, std::numeric_limits<std::int64_t>::min()},
    {"fields moved", R"({"meta":{"node":"N7","seq":12},"v":[1766000000123,0.5],"seq":12})",
     std::nullopt, std::nullopt, std::nullopt},
    {"wrong types", R"({"meta":{"seq":"12","node":7},"v":[0.5,"1766000000123"],"seq":12})",
     std::nullopt, std::nullopt, std::nullopt},
    {"fractions and exponents", R"({"meta":{"seq":12.0,"node":"N7"},"v":[0.5,1.766e12],"seq":12})",
     std::nullopt, 7, std::nullopt},
    {"trailing garbage", R"({"meta":{"seq":12,"node":"N7"},"v":[0.5,1766000000123],"seq":12}x)",
     std::nullopt, std::nullopt, std::nullopt},
    {"two records", R"({"meta":{"seq":1,"node":"N7"},"v":[0.5,1],"seq":1}{"meta":{}})",
     std::nullopt, std::nullopt, std::nullopt},
    {"cut short", R"({"meta":{"seq":12,"node":"N7"},"v":[0.5,1766000000123])", std::nullopt,
     std::nullopt, std::nullopt},
    {"beyond the ranges",
     R"({"meta":{"seq":18446744073709551616,"node":"N1000001"},"v":[0,9223372036854775808],"seq":1})",
     std::nullopt, std::nullopt, std::nullopt},
    {"signs and leading zeros", R"({"meta":{"seq":-1,"node":"N07"},"v":[0,-0],"seq":1})",
     std::nullopt, std::nullopt, std::nullopt},
    {"node zero and a lower-case n", R"({"meta":{"seq":1,"node":"N0"},"v":[0,1],"seq":1})", 1,
     std::nullopt, 1},
    {"a renamed key", R"({"meta":{"sequence":1,"node":"n1"},"v":[0,1],"seq":1})", std::nullopt,
     std::nullopt, 1},
    {"an element missing", R"({"meta":{"seq":1,"node":"N1"},"v":[0],"seq":1})", 1, 1, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Reads, RecordReadTest, ::testing::ValuesIn(kReadCases),
                         sensornet::testing::caseName<ReadCase>);

TEST(TemplateTest, TimeIsReadBackOnlyInTheFormRenderWrites) {
  const RecordTemplate t = parsed(R"({"t":"{{time}}","x":"{{uniform(0,1)}}"})");
  // Instants at 1970, in 2025 and later, and near a leap day are read back exactly.
  for (const std::int64_t ms : {0LL, 1766000000123LL, 4102444800000LL, 951782400000LL}) {
    TemplateState state = t.start(1);
    std::string out;
    t.render(out, state, RecordContext{1, 0, ms});
    EXPECT_EQ(t.epochMsOf(out), ms) << out;
  }
  // Each form render would not write must read as none: another offset, an impossible date, two
  // fraction digits, a space for the T, and a bare number.
  for (const char* doctored :
       {R"({"t":"2026-12-17T22:33:20.123+02:00","x":1})",
        R"({"t":"2026-02-30T22:33:20.123+03:00","x":1})",
        R"({"t":"2026-12-17T22:33:20.12+03:00","x":1})",
        R"({"t":"2026-12-17 22:33:20.123+03:00","x":1})", R"({"t":1766000000123,"x":1})"})
    EXPECT_EQ(t.epochMsOf(doctored), std::nullopt) << doctored;
  // 2025-12-17T19:33:20.123Z: 20439 days after 1970-01-01 and 70400.123 s.
  EXPECT_EQ(t.epochMsOf(R"({"t":"2025-12-17T22:33:20.123+03:00","x":1})"),
            20439LL * 86400000 + 70400123);
}

struct PathCase {
  const char* name;
  const char* record;
  const char* at;  // the byte is the first of this text in the record
  const char* path;
};
class PathAtTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathAtTest, NamesTheValueHoldingTheByte) {
  const PathCase& c = GetParam();
  const std::string_view record = c.record;
  // An empty search text means the offset just past the last byte.
  const std::size_t offset = std::string_view(c.at).empty() ? record.size() : record.find(c.at);
  ASSERT_NE(offset, std::string_view::npos);
  EXPECT_EQ(RecordTemplate::pathAt(record, offset), c.path);
}

// Keys that are not plain names use bracket notation. A byte between members or on a bracket names
// the enclosing value. Garbage still names the innermost container that is open.
const PathCase kPathCases[] = {
    {"a top-level member", R"({"a":1,"b":22})", "22", "$.b"},
    {"a nested member", R"({"gps":{"latitude":48.1,"longitude":11.5}})", "11.5", "$.gps.longitude"},
    {"an element", R"({"samples":[0,1,2,3,4]})", "3", "$.samples[3]"},
    {"inside a string", R"({"s":"hello, world"})", "world", "$.s"},
    {"a key that is no name", R"({"a b":[{"x-y":true}]})", "true", R"($["a b"][0]["x-y"])"},
    {"a key", R"({"a":1,"bee":2})", "bee", "$.bee"},
    {"a comma between members", R"({"a":{"b":1,"c":2}})", ",", "$.a"},
    {"the opening brace", R"({"a":1})", "{", "$"},
    {"the closing bracket", R"([[1,2]])", "]]", "$[0]"},
    {"past the end", R"({"a":1})", "", "$"},
    {"a scalar document", R"(12345)", "45", "$"},
    {"an escaped quote", R"({"a":"x\",y","b":2})", "2}", "$.b"},
    {"garbage", R"({"a":[1,2}x)", "x", "$.a"},
};
INSTANTIATE_TEST_SUITE_P(Paths, PathAtTest, ::testing::ValuesIn(kPathCases),
                         sensornet::testing::caseName<PathCase>);

}  // namespace
}  // namespace sensornet::templates
