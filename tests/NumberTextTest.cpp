// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "src/NumberText.h"

namespace {

using namespace sensornet;

std::string text(double v) {
  char buffer[kGeneralNumberCapacity];
  return {buffer, writeGeneral6(buffer, v)};
}

// printf's "%.6g", the independent truth.
std::string printfText(double v) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return {buffer, static_cast<std::size_t>(n)};
}

TEST(NumberTextTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {9.80665, "9.80665"},
      {98.76543, "98.7654"},
      {0.0000123, "1.23e-05"},
      {100.0, "100"},
      {1e6, "1e+06"},
      {0.0, "0"},
      {-0.0, "-0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {-7.151941175697167, "-7.15194"},
      {108479.99999, "108480"},
      {999999.5, "1e+06"},         // a tie, rounded to even: up
      {999998.5, "999998"},        // a tie, rounded to even: down
      {100000.5, "100000"},        // tie, even
      {100001.5, "100002"},        // tie, even
      {9.9999951, "10"},           // carries into the next power of ten
      {0.000099999951, "0.0001"},  // carries into fixed notation
      {0.00009999994, "9.99999e-05"},
      {123456.7, "123457"},
      {-0.000123456789, "-0.000123457"},
      {1.7976931348623157e308, "1.79769e+308"},
      {5e-324, "4.94066e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.value), c.text) << c.value;
    EXPECT_EQ(printfText(c.value), c.text) << c.value;  // the table itself is printf's text
  }
  EXPECT_EQ(text(std::numeric_limits<double>::quiet_NaN()), printfText(std::nan("")));
}

// Millions of doubles against printf: uniform values in the generator's ranges, and raw bit
// patterns that reach every exponent, subnormals and NaNs included.
TEST(NumberTextTest, AgreesWithPrintf) {
  std::mt19937_64 rng(20261215);
  const struct {
    double a, b;
  } ranges[] = {{-9.81, 9.81}, {25, 65},      {-89.2, 56.7}, {25000, 108480}, {0, 100},
                {-3.14, 3.14}, {0, 180},      {0, 1},        {-1419, 45000},  {0, 1000},
                {0, 5},        {-1e-3, 1e-3}, {-1e7, 1e7}};
  for (const auto& r : ranges) {
    std::uniform_real_distribution<double> draw(r.a, r.b);
    for (int i = 0; i < 200000; ++i) {
      const double v = draw(rng);
      ASSERT_EQ(text(v), printfText(v)) << std::hexfloat << v;
    }
  }
  for (int i = 0; i < 2000000; ++i) {
    const std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_EQ(text(v), printfText(v)) << std::hexfloat << v;
  }
  // Around every rounding boundary and power of ten that short decimals name, a few doubles on
  // each side.
  for (int e = -6; e <= 7; ++e) {
    for (int m = 100000; m < 1000000; m += 7919) {
      const double boundary = (m + 0.5) * std::pow(10.0, e - 5);
      double v = boundary;
      for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0);
      for (int k = 0; k < 6; ++k, v = std::nextafter(v, 1e300)) {
        ASSERT_EQ(text(v), printfText(v)) << std::hexfloat << v;
        ASSERT_EQ(text(-v), printfText(-v)) << std::hexfloat << v;
      }
    }
  }
}

}  // namespace
