// SPDX-License-Identifier: MIT
// writeShortest against std::to_chars(first, last, double), the reference it replaces, over every
// binary exponent, the subnormals, the powers of ten, integers, the edges of fixed notation and
// random bit patterns; the logarithms and the decimal against independent arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "src/NumberText.h"
#include "src/ShortestDecimal.h"
#include "testing/ShortestReference.h"

namespace {

using sensornet::testing::libraryShortest;
using sensornet::testing::ourShortest;

double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Both signs of `value` against the library; the bit pattern on failure.
::testing::AssertionResult agrees(double value) {
  for (const double v : {value, -value}) {
    const std::string ours = ourShortest(v);
    const std::string library = libraryShortest(v);
    if (ours != library) {
      return ::testing::AssertionFailure()
             << std::hexfloat << v << ": " << ours << " where std::to_chars writes " << library;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Named {
  const char* name;
  double value;
  const char* text;  // worked out by hand (and std::to_chars must agree)
};

class ShortestTextTable : public ::testing::TestWithParam<Named> {};

TEST_P(ShortestTextTable, WritesTheHandWorkedText) {
  const Named& c = GetParam();
  EXPECT_EQ(ourShortest(c.value), c.text);
  EXPECT_EQ(libraryShortest(c.value), c.text);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortestTextTable,
    ::testing::Values(
        Named{"Zero", 0.0, "0"}, Named{"NegativeZero", -0.0, "-0"}, Named{"Inf", kInf, "inf"},
        Named{"NegativeInf", -kInf, "-inf"}, Named{"Nan", kNan, "nan"},
        Named{"NegativeNan", -kNan, "-nan"}, Named{"DenormMin", 4.9406564584124654e-324, "5e-324"},
        Named{"TwiceDenormMin", 2 * 4.9406564584124654e-324, "1e-323"},
        // 18 * 2^-1074 = 8.89e-323, its interval 8.65e-323 to 9.14e-323 holds 9e-323.
        Named{"EighteenDenormMin", 18 * 4.9406564584124654e-324, "9e-323"},
        Named{"LargestSubnormal", 2.2250738585072009e-308, "2.225073858507201e-308"},
        Named{"DblMin", DBL_MIN, "2.2250738585072014e-308"},
        Named{"DblMax", DBL_MAX, "1.7976931348623157e+308"},
        Named{"NegativeDblMax", -DBL_MAX, "-1.7976931348623157e+308"}, Named{"One", 1.0, "1"},
        Named{"Tenth", 0.1, "0.1"}, Named{"ThirdOfTen", 10.0 / 3, "3.3333333333333335"},
        Named{"Generated", 9.754765937477812, "9.754765937477812"},
        // Fixed up to the length of scientific, a tie to fixed: "0.001" and "1e-03" are five.
        Named{"ThousandthFixedOnATie", 0.001, "0.001"}, Named{"TenThousandth", 0.0001, "1e-04"},
        Named{"FixedFraction", 0.00012, "0.00012"}, Named{"HundredThousandth", 1e-5, "1e-05"},
        Named{"TenThousand", 1e4, "10000"}, Named{"HundredThousand", 1e5, "1e+05"},
        Named{"Hundred", 100.0, "100"}, Named{"WholeWithDigits", 123456.0, "123456"},
        Named{"ScientificTwoDigits", 1.5e22, "1.5e+22"}, Named{"Ten22", 1e22, "1e+22"},
        Named{"Ten23", 1e23, "1e+23"}, Named{"ThreeDigitExponent", 1e100, "1e+100"},
        Named{"NegativeThreeDigitExponent", 1.5e-100, "1.5e-100"},
        // Above 2^53 fixed notation writes every exact digit, not the shortest padded.
        Named{"TwoTo55", 36028797018963968.0, "36028797018963968"},
        Named{"ExactLargeWhole", 123456789012345680000.0, "123456789012345683968"},
        Named{"TwoTo53", 9007199254740992.0, "9007199254740992"},
        Named{"AboveTwoTo53ShortDigits", 9007199254741000.0, "9007199254741000"},
        // 1316436775194682.25 lies halfway between .2 and .3: the even one.
        Named{"HalfwayToEven", 0x1.2b52b496b40e9p+50, "1316436775194682.2"},
        Named{"PointAfterSixteenDigits", 1234567890123456.8, "1234567890123456.8"},
        Named{"PointAfterNineDigits", 123456789.12345679, "123456789.12345679"}),
    [](const ::testing::TestParamInfo<Named>& info) { return std::string(info.param.name); });

// Three fixed-point logarithms against long double, for every exponent they serve.
TEST(ShortestDecimalTest, LogarithmsAreExactFloors) {
  using namespace sensornet::shortest_decimal_internal;
  for (int q = -1074; q <= 971; ++q) {
    const long double log2Q = static_cast<long double>(q) * std::log10(2.0L);
    ASSERT_EQ(floorLog10Pow2(q), static_cast<int>(std::floor(log2Q))) << q;
    ASSERT_EQ(floorLog10ThreeQuartersPow2(q),
              static_cast<int>(std::floor(log2Q + std::log10(0.75L))))
        << q;
  }
  for (int n = kMinPower; n <= kMaxPower; ++n) {
    ASSERT_EQ(floorLog2Pow10(n), static_cast<int>(std::floor(n * std::log2(10.0L)))) << n;
  }
}

// The power table by a second method: each g against 10^n through long double, whose 64-bit
// mantissa must match g's top 64 bits within one unit.
TEST(ShortestDecimalTest, PowersMatchLongDouble) {
  using namespace sensornet::shortest_decimal_internal;
  for (int n = kMinPower; n <= kMaxPower; ++n) {
    const Power& g = kPowerTable.power[n - kMinPower];
    // 10^n = m * 2^e with m in [2^63, 2^64).
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", n);
    const long double power = std::strtold(text, nullptr);
    int e = 0;
    const long double fraction = std::frexp(power, &e);  // in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    ASSERT_EQ(e - 64, kPowerTable.exponent[n - kMinPower] + 64) << n;
    const std::uint64_t top = g.high;
    ASSERT_LE(top > mantissa ? top - mantissa : mantissa - top, 1U) << n;
  }
}

// The decimal itself reads back as the value and has no trailing zero.
TEST(ShortestDecimalTest, DecimalReadsBack) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::fabs(fromBits(rng()));
    if (!std::isfinite(v) || v == 0) continue;
    const sensornet::ShortestDecimal d = sensornet::shortestDecimal(v);
    ASSERT_NE(d.digits % 10, 0U);
    char text[48];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d.digits),
                  d.exponent);
    ASSERT_EQ(std::strtod(text, nullptr), v) << text;
  }
}

// Every binary exponent (normal and the subnormal one) with its smallest, largest and some middle
// mantissas.
TEST(ShortestTextTest, EveryBinaryExponent) {
  std::mt19937_64 rng(42);
  const std::uint64_t mantissaMask = (std::uint64_t{1} << 52) - 1;
  for (std::uint64_t biased = 0; biased < 2047; ++biased) {
    const std::uint64_t mantissas[] = {0,
                                       1,
                                       2,
                                       3,
                                       mantissaMask,
                                       mantissaMask - 1,
                                       std::uint64_t{1} << 51,
                                       (std::uint64_t{1} << 51) - 1,
                                       rng() & mantissaMask,
                                       rng() & mantissaMask,
                                       rng() & mantissaMask};
    for (const std::uint64_t m : mantissas) ASSERT_TRUE(agrees(fromBits((biased << 52) | m)));
  }
}

TEST(ShortestTextTest, Subnormals) {
  for (std::uint64_t m = 1; m < 200000; ++m) ASSERT_TRUE(agrees(fromBits(m)));
  std::mt19937_64 rng(7);
  const std::uint64_t mantissaMask = (std::uint64_t{1} << 52) - 1;
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t m = rng() & mantissaMask;
    ASSERT_TRUE(agrees(fromBits(m >> (rng() % 52))));  // every length of mantissa
  }
  for (std::uint64_t m = mantissaMask - 1000; m <= mantissaMask + 1000; ++m) {
    ASSERT_TRUE(agrees(fromBits(m)));  // both sides of DBL_MIN
  }
}

// The double nearest each power of ten the format reaches, and three neighbours on each side.
TEST(ShortestTextTest, PowersOfTen) {
  for (int p = -324; p <= 308; ++p) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", p);
    double v = std::strtod(text, nullptr);
    if (v == 0) continue;
    for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0);
    for (int k = 0; k < 7 && std::isfinite(v); ++k, v = std::nextafter(v, kInf)) {
      ASSERT_TRUE(agrees(v));
    }
  }
}

// Integers: all up to 10^6, around 2^53 and its powers of two beyond, random ones to 2^64 and to
// where fixed notation ends (10^22), and multiples of powers of ten.
TEST(ShortestTextTest, Integers) {
  for (int i = 0; i <= 1000000; ++i) ASSERT_TRUE(agrees(i));
  for (int e = 50; e <= 80; ++e) {
    const double p = std::ldexp(1.0, e);
    double v = p;
    for (int k = 0; k < 1000; ++k) v = std::nextafter(v, 0.0);
    for (int k = 0; k < 2000; ++k, v = std::nextafter(v, kInf)) ASSERT_TRUE(agrees(v));
  }
  std::mt19937_64 rng(53);
  for (int i = 0; i < 200000; ++i) {
    ASSERT_TRUE(agrees(static_cast<double>(rng())));
    ASSERT_TRUE(agrees(static_cast<double>(rng() >> (rng() % 64))));
    ASSERT_TRUE(agrees(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 22))));
  }
  for (int p = 0; p <= 25; ++p) {
    for (int m = 1; m < 1000; ++m) {
      char text[32];
      std::snprintf(text, sizeof text, "%de%d", m, p);
      ASSERT_TRUE(agrees(std::strtod(text, nullptr)));
    }
  }
}

// Decimals of every length from one to seventeen digits and every decimal exponent where fixed
// and scientific trade places (1e-7 to 1e+24), exactly and one double on each side.
TEST(ShortestTextTest, AroundTheFixedScientificSwitch) {
  std::mt19937_64 rng(10000);
  for (int exponent = -7; exponent <= 24; ++exponent) {
    for (int length = 1; length <= 17; ++length) {
      for (int i = 0; i < 20; ++i) {
        std::string digits(static_cast<std::size_t>(length), '0');
        for (char& d : digits) d = static_cast<char>('0' + rng() % 10);
        digits[0] = static_cast<char>('1' + rng() % 9);
        const std::string text =
            digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
        const double v = std::strtod(text.c_str(), nullptr);
        ASSERT_TRUE(agrees(v)) << text;
        ASSERT_TRUE(agrees(std::nextafter(v, 0.0))) << text;
        ASSERT_TRUE(agrees(std::nextafter(v, kInf))) << text;
      }
    }
  }
}

// Doubles with few fraction bits, where a decimal can lie exactly halfway between two shortest
// candidates: c * 2^q for q from -1 to -8 with c near 2^53.
TEST(ShortestTextTest, HalfwayTies) {
  std::mt19937_64 rng(5);
  for (int q = -8; q <= -1; ++q) {
    for (int i = 0; i < 50000; ++i) {
      const std::uint64_t c = (std::uint64_t{1} << 52) | (rng() & ((std::uint64_t{1} << 52) - 1));
      ASSERT_TRUE(agrees(std::ldexp(static_cast<double>(c), q)));
    }
  }
}

// A million random bit patterns (the exhaustive label runs a hundred million).
TEST(ShortestTextTest, RandomBitPatterns) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 1000000; ++i) ASSERT_TRUE(agrees(fromBits(rng())));
}

}  // namespace
