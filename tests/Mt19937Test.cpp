// SPDX-License-Identifier: MIT
// The engine of every data set against std::mt19937, the engine the data sets were first drawn
// from: the same outputs for every seed, in half the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "src/Mt19937.h"
#include "testing/CaseName.h"

namespace {

using sensornet::Mt19937;

constexpr int kOutputs = 10000;

struct SeedCase {
  const char* name;
  std::uint32_t seed;
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class Mt19937SeedTest : public ::testing::TestWithParam<SeedCase> {};

// The first 10,000 outputs: the seeding, and sixteen regenerations of the 624 words (one before
// output 1, then one every 624), so that the twist is proven as well.
TEST_P(Mt19937SeedTest, FirstOutputsAreStdMt19937s) {
  const std::uint32_t seed = GetParam().seed;
  std::mt19937 reference(seed);
  Mt19937 engine(seed);
  for (int i = 0; i < kOutputs; ++i) {
    const std::uint32_t want = static_cast<std::uint32_t>(reference());
    const std::uint32_t got = engine();
    ASSERT_EQ(got, want) << "output " << i;
  }
}

// The checker's checkpoints are copies taken between generations, and its text checker reseeds
// one engine: a copy continues as the original does, and seed() starts the stream again.
TEST_P(Mt19937SeedTest, ACopyContinuesAndAReseedStartsOver) {
  const std::uint32_t seed = GetParam().seed;
  std::mt19937 reference(seed);
  Mt19937 engine(seed);
  reference.discard(1213);  // not on a multiple of 624: within a block of words
  engine.discard(1213);
  Mt19937 copy = engine;
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(copy(), static_cast<std::uint32_t>(reference())) << i;
  Mt19937 reseeded(seed ^ 0x5a5a5a5aU);
  reseeded();
  reseeded.seed(seed);
  std::mt19937 again(seed);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(reseeded(), static_cast<std::uint32_t>(again())) << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Mt19937SeedTest,
                         ::testing::Values(SeedCase{"zero", 0}, SeedCase{"one", 1},
                                           SeedCase{"the default 5489", 5489},
                                           SeedCase{"forty-two", 42},
                                           SeedCase{"a clock second", 1765800000},
                                           SeedCase{"the top bit alone", 0x80000000U},
                                           SeedCase{"all ones", 0xffffffffU}),
                         sensornet::testing::caseName<SeedCase>);

// 624 words of 4 bytes and the index, where std::mt19937 takes 8 bytes a word on x86-64.
TEST(Mt19937Test, HoldsItsStateIn2504Bytes) {
  EXPECT_EQ(sizeof(Mt19937), 624 * 4 + sizeof(std::size_t));
  EXPECT_EQ(sizeof(Mt19937), 2504U);
  EXPECT_LT(sizeof(Mt19937), sizeof(std::mt19937));
}

}  // namespace
