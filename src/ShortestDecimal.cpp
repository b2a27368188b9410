// SPDX-License-Identifier: MIT
#include "src/ShortestDecimal.h"

#include <bit>
#include <cstdint>

namespace sensornet::shortest_decimal_internal {
namespace {

// Exact unsigned integers of 19 64-bit limbs (1216 bits), least significant first: 10^324 takes
// 1077 bits, and 2^1152 / 10^292 keeps 182, more than the 128 a power needs.
constexpr int kLimbs = 19;
constexpr int kDividendBits = 1152;
struct Big {
  std::uint64_t limb[kLimbs];
};

constexpr int bitLength(const Big& b) {
  for (int i = kLimbs - 1; i >= 0; --i) {
    if (b.limb[i] != 0) return i * 64 + 64 - std::countl_zero(b.limb[i]);
  }
  return 0;
}

constexpr std::uint64_t limbAt(const Big& b, int i) { return i < kLimbs ? b.limb[i] : 0; }

// floor(b / 2^shift) to 128 bits, for a shift of at least zero.
constexpr Uint128 shiftedDown(const Big& b, int shift) {
  const int word = shift / 64;
  const int bit = shift % 64;
  const auto at = [&](int i) -> std::uint64_t {
    if (bit == 0) return limbAt(b, i);
    return (limbAt(b, i) >> bit) | (limbAt(b, i + 1) << (64 - bit));
  };
  return (static_cast<Uint128>(at(word + 1)) << 64) | at(word);
}

// The top 128 bits of `b` plus one, as the table holds them; `exponent` gets log2 of the scale.
constexpr Power roundedUp(const Big& b, int& exponent) {
  const int length = bitLength(b);
  Uint128 top = 0;
  if (length >= 128) {
    top = shiftedDown(b, length - 128);
  } else {  // exact: 10^n below 2^128
    top = ((static_cast<Uint128>(b.limb[1]) << 64) | b.limb[0]) << (128 - length);
  }
  exponent = length - 128;
  ++top;  // no carry out: the top 128 bits of a power of ten are never all ones (asserted below)
  return {static_cast<std::uint64_t>(top >> 64), static_cast<std::uint64_t>(top)};
}

constexpr PowerTable makePowerTable() {
  PowerTable table{};
  // 10^0 to 10^kMaxPower, exact, times ten each step.
  Big p{};
  p.limb[0] = 1;
  for (int n = 0; n <= kMaxPower; ++n) {
    if (n > 0) {
      std::uint64_t carry = 0;
      for (auto& limb : p.limb) {
        const Uint128 product = static_cast<Uint128>(limb) * 10 + carry;
        limb = static_cast<std::uint64_t>(product);
        carry = static_cast<std::uint64_t>(product >> 64);
      }
    }
    table.power[n - kMinPower] = roundedUp(p, table.exponent[n - kMinPower]);
  }
  // 10^-m as floor(2^1152 / 10^m) / 2^1152, each quotient from the last by one more division by
  // ten (floor(floor(x / 10^m) / 10) is floor(x / 10^(m+1))).
  Big r{};
  r.limb[kDividendBits / 64] = 1;
  for (int m = 1; m <= -kMinPower; ++m) {
    std::uint64_t remainder = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const Uint128 dividend = (static_cast<Uint128>(remainder) << 64) | r.limb[i];
      r.limb[i] = static_cast<std::uint64_t>(dividend / 10);
      remainder = static_cast<std::uint64_t>(dividend % 10);
    }
    int exponent = 0;
    table.power[-m - kMinPower] = roundedUp(r, exponent);
    table.exponent[-m - kMinPower] = exponent - kDividendBits;
  }
  return table;
}

constexpr PowerTable kComputedTable = makePowerTable();

constexpr bool powerTableHolds() {
  for (int n = kMinPower; n <= kMaxPower; ++n) {
    const Power& g = kComputedTable.power[n - kMinPower];
    if (g.high >> 63 != 1) return false;  // 2^127 <= g (and the increment did not wrap)
    if (kComputedTable.exponent[n - kMinPower] != floorLog2Pow10(n) - 127) return false;
  }
  return true;
}
static_assert(powerTableHolds(), "every power in [2^127, 2^128), its scale floor(n log2 10) - 127");

constexpr bool logarithmsHold() {
  // Every binary exponent of a double reaches a decimal exponent inside the table.
  for (int q = -1074; q <= 971; ++q) {
    if (-floorLog10Pow2(q) < kMinPower || -floorLog10Pow2(q) > kMaxPower) return false;
    if (-floorLog10ThreeQuartersPow2(q) < kMinPower ||
        -floorLog10ThreeQuartersPow2(q) > kMaxPower) {
      return false;
    }
  }
  return floorLog10Pow2(-1074) == -324 && floorLog10Pow2(971) == 292;
}
static_assert(logarithmsHold(), "the table covers every binary exponent");

}  // namespace

constinit const PowerTable kPowerTable = kComputedTable;

}  // namespace sensornet::shortest_decimal_internal
