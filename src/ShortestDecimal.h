// SPDX-License-Identifier: MIT
#ifndef SENSORNET_SHORTESTDECIMAL_H_
#define SENSORNET_SHORTESTDECIMAL_H_

#include <bit>
#include <cstdint>

// The shortest decimal that reads back as a given double, found as R. Giulietti's "Schubfach"
// method does (The Schubfach way to render doubles, 2020): the double v = c * 2^q is scaled by a
// power of ten 10^-k chosen so that the gap 2^q between neighbouring doubles holds one to ten
// units of 10^k. Then at most one multiple of 10^(k+1) lies in the interval of reals that read
// back as v, and at least one multiple of 10^k does; those two lengths are the only ones to try.
// The scaling multiplies by a 128-bit approximation of the power of ten (computed at compile time
// from exact big integers) and rounds to odd, which keeps every comparison against the interval's
// ends exact.
namespace sensornet {

// value = digits * 10^exponent, with no trailing zero in `digits` (1 to 17 digits).
struct ShortestDecimal {
  std::uint64_t digits;
  int exponent;
};

// Inline, as the hot paths call it once a number. Its parts:
namespace shortest_decimal_internal {

__extension__ using Uint128 = unsigned __int128;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and floor(n * log2(10)) in fixed point
// (log10(2) * 2^41 = 661971961083.81, log10(3/4) * 2^41 = -274743187320.94, log2(10) * 2^38 =
// 913124641741.11), exact for every |q| and |n| a double needs (checked at compile time below and
// against long double in the tests). The shifts of negative values round towards minus infinity.
constexpr int floorLog10Pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083) >> 41);
}
constexpr int floorLog10ThreeQuartersPow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083 - 274743187321) >> 41);
}
constexpr int floorLog2Pow10(int n) {
  return static_cast<int>((static_cast<std::int64_t>(n) * 913124641741) >> 38);
}

// 10^n for n from kMinPower to kMaxPower as g * 2^(floorLog2Pow10(n) - 127), g the 128-bit
// integer just above the exact mantissa: 10^n * 2^(127 - floorLog2Pow10(n)) < g <= that + 1.
// The largest doubles (q = 971) need k = 292, so 10^-292; the subnormals (q = -1074) k = -324.
constexpr int kMinPower = -292;
constexpr int kMaxPower = 324;
constexpr int kPowers = kMaxPower - kMinPower + 1;

struct Power {
  std::uint64_t high;
  std::uint64_t low;
};

struct PowerTable {
  Power power[kPowers];
  int exponent[kPowers];  // 10^n is about power * 2^exponent
};
// Computed at compile time in src/ShortestDecimal.cpp.
extern const PowerTable kPowerTable;

// g * x / 2^128 rounded to odd: the integer part, its lowest bit set when a fraction was cut off,
// so that a result compares with an even number (4 * a decimal) as the exact product does. The
// lowest 64 bits of the product are left out of that test: they hold the excess of g, under x,
// and a product exact but for it (10^n with n up to 27, whose exact mantissa ends in 64 zero
// bits, where ties between two decimals arise) must come out even.
inline std::uint64_t roundToOdd(const Power& g, std::uint64_t x) {
  const Uint128 low = static_cast<Uint128>(g.low) * x;
  const Uint128 middle = static_cast<Uint128>(g.high) * x + (low >> 64);
  const auto integer = static_cast<std::uint64_t>(middle >> 64);
  return integer | static_cast<std::uint64_t>(static_cast<std::uint64_t>(middle) != 0);
}

}  // namespace shortest_decimal_internal

// The decimal with the fewest significant digits that reads back as `value` (under round to
// nearest, ties to even); of several such, the nearest to `value`, and of two equally near, the
// one with the even last digit. The sign of `value` is ignored.
// REQUIRES: `value` is finite and not zero.
inline ShortestDecimal shortestDecimal(double value) {
  using namespace shortest_decimal_internal;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);

  // value = c * 2^q.
  std::uint64_t c = fraction;
  int q = -1074;
  if (biased != 0) {
    c |= std::uint64_t{1} << 52;
    q = biased - 1075;
  }
  // The reals that read back as the value lie between the midpoints to its neighbours, in units
  // of 2^q / 4: from 4c - 2 to 4c + 2, except at a power of two above the smallest normal, whose
  // lower neighbour is half as far (4c - 1). The midpoints read back as the even c (ties to
  // even), so they belong to the interval when c is even.
  const bool regular = fraction != 0 || biased <= 1;
  const int k = regular ? floorLog10Pow2(q) : floorLog10ThreeQuartersPow2(q);
  // 4c * 2^q * 10^-k = (4c * 2^h) * g / 2^128, h from 1 to 4, so 4c * 2^h stays below 2^59.
  const int h = q + floorLog2Pow10(-k) + 1;
  const Power& g = kPowerTable.power[-k - kMinPower];

  const std::uint64_t cb = c << 2;
  const std::uint64_t vb = roundToOdd(g, cb << h);
  const std::uint64_t odd = c & 1;
  const std::uint64_t lower = roundToOdd(g, (cb - (regular ? 2 : 1)) << h) + odd;
  const std::uint64_t upper = roundToOdd(g, (cb + 2) << h) - odd;
  // All three in units of 10^k / 4; a decimal d * 10^k reads back as the value when
  // lower <= 4d <= upper.

  // The interval is narrower than 10^(k+1), so it holds at most one multiple of 10^(k+1): the
  // one just below or just above the value. When it holds one, that is the shortest decimal.
  const std::uint64_t s = vb >> 2;
  const std::uint64_t coarse = s / 10;
  const bool coarseBelowIn = lower <= coarse * 40;
  const bool coarseAboveIn = (coarse + 1) * 40 <= upper;
  std::uint64_t digits = 0;
  int exponent = 0;
  if (coarseBelowIn != coarseAboveIn) {
    digits = coarseBelowIn ? coarse : coarse + 1;
    exponent = k + 1;
  } else {
    // It is at least 10^k wide, so s * 10^k or (s + 1) * 10^k reads back; of both, the nearer,
    // and on a tie (vb exactly 4s + 2) the even one.
    const bool belowIn = lower <= s * 4;
    const bool aboveIn = (s + 1) * 4 <= upper;
    if (belowIn != aboveIn) {
      digits = belowIn ? s : s + 1;
    } else {
      const std::uint64_t quarter = vb & 3;
      digits = quarter < 2 || (quarter == 2 && (s & 1) == 0) ? s : s + 1;
    }
    exponent = k;
  }
  // digits is never 0: lower is at least 1, so 0 is never in the interval.
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

}  // namespace sensornet

#endif  // SENSORNET_SHORTESTDECIMAL_H_
