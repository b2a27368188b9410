// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "src/Generation.h"
#include "src/Notification.h"
#include "src/RandomDraw.h"
#include "testing/NotificationProbe.h"
#include "testing/TestEngines.h"

namespace {

using namespace sensornet::testing;
using namespace sensornet;

// Largest 32-bit engine output; it serves both as a scripted output and as the upper end of the
// full-range case.
constexpr std::uint32_t kAllOnes = std::numeric_limits<std::uint32_t>::max();

// Pins std::mt19937 itself, so a failure in the fixed-value generator tests below points at the
// draw or generation code rather than the engine.
TEST(EngineTest, Mt19937MatchesPublishedSequence) {
  std::mt19937 rng(5489);
  EXPECT_EQ(rng(), 3499211612U);
  EXPECT_EQ(rng(), 581869302U);
  rng.discard(9997);
  EXPECT_EQ(rng(), 4123659995U);  // the 10000th output
}

// The expected values fit a step of (2^32-1)/n for n possible values, where any output whose
// quotient passes b-a is discarded. For 0..100 the step is 42524428, so 42524427 gives 0,
// 4294967227 gives 100, and 4294967228 gives 101 and is discarded.
TEST(DrawTest, IntegerDrawsAcceptRejectAndScale) {
  const struct {
    const char* what;
    std::uint32_t a, b;
    std::initializer_list<std::uint32_t> outputs;
    std::uint32_t value;
    std::size_t used;
  } cases[] = {
      {"0..1 highest zero", 0, 1, {2147483646}, 0, 1},
      {"0..1 lowest one", 0, 1, {2147483647}, 1, 1},
      {"0..1 last accepted", 0, 1, {4294967293}, 1, 1},
      {"0..1 discards limit", 0, 1, {4294967294, 5}, 0, 2},
      {"0..1 discards all-ones", 0, 1, {kAllOnes, 2147483647}, 1, 2},
      {"1..4 zero", 1, 4, {0}, 1, 1},
      {"1..4 last accepted", 1, 4, {4294967291}, 4, 1},
      {"1..4 discards", 1, 4, {4294967292, 1073741823}, 2, 2},
      {"0..20 boundary", 0, 20, {204522252}, 1, 1},
      {"0..5 discards", 0, 5, {4294967292, 4294967295, 3579139410}, 5, 3},
      {"0..100 last accepted", 0, 100, {4294967227}, 100, 1},
      {"0..100 discards from 4294967228",
       0,
       100,
       {4294967228, 4294967250, kAllOnes, 42524428},
       1,
       4},
      {"0..100 below one step", 0, 100, {42524427}, 0, 1},
      {"full range adds the output", 0, kAllOnes, {kAllOnes}, kAllOnes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEngine rng(c.outputs);
    EXPECT_EQ(drawInteger(rng, c.a, c.b), c.value);
    // used() counts the engine outputs consumed, so it shows that each discarded output cost
    // exactly one more draw.
    EXPECT_EQ(rng.used(), c.used);
  }
  // These are the same outputs as the first two cases, run through the signed instantiation, with
  // one engine shared by both calls.
  ScriptedEngine signedDraw({2147483646, 2147483647});
  EXPECT_EQ(drawInteger<std::int32_t>(signedDraw, 0, 1), 0);
  EXPECT_EQ(drawInteger<std::int32_t>(signedDraw, 0, 1), 1);
}

// Outputs {0, 1} give 2^-32 and outputs {1, 0} give 2^-64, so the first output is the low word of
// the 64-bit sum.
TEST(DrawTest, RealDrawTakesLowWordFirst) {
  ScriptedEngine highWord({0, 1});
  EXPECT_EQ(drawReal(highWord, 0.0, 1.0), 0x1p-32);
  ScriptedEngine lowWord({1, 0});
  EXPECT_EQ(drawReal(lowWord, 0.0, 1.0), 0x1p-64);
  EXPECT_EQ(lowWord.used(), 2U);
}

TEST(DrawTest, RealDrawBounds) {
  const struct {
    double a, b;
  } pairs[] = {{-9.81, 9.81}, {25, 65}, {-89.2, 56.7}, {25000, 108480}, {0, 100},  {-3.14, 3.14},
               {0, 90},       {0, 180}, {0, 1},        {-1419, 45000},  {0, 1000}, {0, 5}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.b);
    ScriptedEngine zeros({0, 0});
    // Two zero words make u zero, so the result is exactly a.
    EXPECT_EQ(drawReal(zeros, p.a, p.b), p.a);
    // All-ones words round S up to 2^64; u becomes 1 - 2^-53, which reaches b only where the
    // product and sum round up to it.
    ScriptedEngine ones({kAllOnes, kAllOnes});
    const double top = drawReal(ones, p.a, p.b);
    if (p.b == 65) {
      EXPECT_EQ(top, 65.0);
    } else {
      EXPECT_LT(top, p.b);
      // Otherwise the top stays below b, but within a millionth of a millionth of the range.
      EXPECT_GT(top, p.b - (p.b - p.a) * 1e-12);
    }
  }
}

TEST(GeneratorTest, FirstGenerationFromSeed5489) {
  Notification record;
  CountingEngine rng(5489);
  record.generate(rng, {});
  const auto& row0 = NotificationProbe::acceleration(record)[0];
  EXPECT_EQ(row0[0], -7.151941175697167);
  EXPECT_EQ(row0[1], 6.572868535693649);
  EXPECT_EQ(row0[2], 9.19918566945742);
  // One generation consumes 2440 engine outputs; the engine-state comparison below shows that
  // nothing else advanced it.
  EXPECT_EQ(rng.count(), 2440U);
  EXPECT_EQ(record.fix(0).checksum, 23U);
  EXPECT_EQ(record.fix(1).checksum, 31U);
  // The engine state agrees: the same as a fresh engine that skipped 2440 outputs.
  std::mt19937 reference(5489);
  reference.discard(2440);
  EXPECT_EQ(rng.engine(), reference);
}

TEST(GeneratorTest, SameSeedGivesSameDataSets) {
  Notification a;
  Notification b;
  std::mt19937 rngA(1765800000);
  std::mt19937 rngB(1765800000);
  for (int g = 0; g < 5; ++g) {
    a.generate(rngA);
    // b gets a different second argument each time while its values must still match a's, so that
    // argument must not change the compared values or the outputs drawn.
    b.generate(rngB, std::chrono::seconds{g});
    ASSERT_TRUE(NotificationProbe::sameValues(a, b)) << "generation " << g;
  }
  // A different seed gives different values.
  std::mt19937 other(1765800001);
  // a and b now differ only in the seed that fed their last generation.
  b.generate(other);
  EXPECT_FALSE(NotificationProbe::sameValues(a, b));
}

TEST(GeneratorTest, NamesAndLettersAfterEveryGeneration) {
  Notification record;
  // Before any generation, names are empty, the talker is "GP" and the time is unset.
  EXPECT_EQ(record.nodeNames()[0], "");
  EXPECT_EQ(record.nodeNames()[2], "");
  EXPECT_EQ(record.talker(), "GP");
  EXPECT_FALSE(record.time().has_value());

  std::mt19937 rng(42);
  bool sawFirstLetter = false;
  bool sawSecondLetter = false;
  for (int g = 0; g < 50; ++g) {
    record.generate(rng);
    const auto& names = record.nodeNames();
    ASSERT_EQ(names[0], "N1");
    ASSERT_EQ(names[1], "N2");
    ASSERT_EQ(names[2], "N3");
    ASSERT_TRUE(record.time().has_value());
    const std::string letters = NotificationProbe::gpsLetters(record);
    // Letter i must be one of the pair at index i. The two flags then check that, across 50
    // generations, both a first and a second letter of some pair turned up.
    const char* const allowed[] = {"NS", "NS", "EW", "EW", "MF", "MF", "MF", "MF"};
    for (std::size_t i = 0; i < letters.size(); ++i) {
      ASSERT_NE(std::string(allowed[i]).find(letters[i]), std::string::npos) << letters;
      sawFirstLetter |= letters[i] == allowed[i][0];
      sawSecondLetter |= letters[i] == allowed[i][1];
    }
    EXPECT_EQ(record.talker(), "GP");
  }
  EXPECT_TRUE(sawFirstLetter && sawSecondLetter);
}

TEST(GeneratorTest, ValuesStayWithinTheirBounds) {
  Notification record;
  std::mt19937 rng(7);
  for (int g = 0; g < 20; ++g) {
    record.generate(rng);
    for (const auto& row : NotificationProbe::magnetometer(record))
      for (const double v : row) ASSERT_TRUE(v >= 25 && v <= 65) << v;
    for (const double v : NotificationProbe::pressure(record))
      ASSERT_TRUE(v >= 25000 && v < 108480) << v;
    for (std::size_t f = 0; f < Notification::kFixes; ++f) ASSERT_LE(record.fix(f).checksum, 100U);
  }
}

}  // namespace
