// SPDX-License-Identifier: MIT
#ifndef SENSORNET_RANDOMDRAW_H_
#define SENSORNET_RANDOMDRAW_H_

#include <cassert>
#include <cstdint>
#include <limits>
#include <type_traits>

// The two ways the generator turns 32-bit engine outputs into values. They are written out here
// rather than taken from the standard distributions because those give different values on
// different standard libraries, and the data sets must be the same wherever the program is built.
//
// Engine: anything callable as `rng()` that returns a value in [0, 2^32), such as Mt19937 or
// std::mt19937.

namespace sensornet {

// A double uniform in [a, b): two engine outputs, the first the low word.
template <class Engine>
double drawReal(Engine& rng, double a, double b) {
  const auto x1 = static_cast<std::uint32_t>(rng());
  const auto x2 = static_cast<std::uint32_t>(rng());
  // The sum starts at 0 with the factor 1. Adding x1 * 1 and forming the factor 2^32 are exact;
  // only the last addition rounds, so S is x2 * 2^32 + x1 rounded to the nearest double.
  double sum = 0.0;
  double factor = 1.0;
  sum += static_cast<double>(x1) * factor;
  factor *= 4294967296.0;
  sum += static_cast<double>(x2) * factor;
  // Division by 2^64 is exact. Rounding can carry S up to 2^64; the largest double below 1 then
  // stands in, so u stays in [0, 1).
  double u = sum / 18446744073709551616.0;
  if (u >= 1.0) u = 1.0 - 0x1p-53;
  // Each operation rounds on its own (the build forbids fused multiply-add): b can be reached only
  // through the rounding of the product and the sum.
  const double d = b - a;
  const double p = u * d;
  return p + a;
}

// An integer uniform in [a, b], both included, by rejection: outputs from `limit` up would make the
// low values more likely, so they are discarded and the next output taken.
// REQUIRES: a <= b.
template <class Int, class Engine>
Int drawInteger(Engine& rng, Int a, Int b) {
  static_assert(std::is_integral_v<Int> && sizeof(Int) == 4, "32-bit integers only");
  assert(a <= b);
  // Unsigned 32-bit arithmetic throughout; a signed pair maps onto it modulo 2^32.
  const auto ua = static_cast<std::uint32_t>(a);
  const std::uint32_t r = static_cast<std::uint32_t>(b) - ua;
  if (r == std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<Int>(ua + static_cast<std::uint32_t>(rng()));
  }
  const std::uint32_t n = r + 1;
  const std::uint32_t scaling = std::numeric_limits<std::uint32_t>::max() / n;
  const std::uint32_t limit = n * scaling;
  std::uint32_t output = 0;
  do {
    output = static_cast<std::uint32_t>(rng());
  } while (output >= limit);
  return static_cast<Int>(ua + output / scaling);
}

}  // namespace sensornet

#endif  // SENSORNET_RANDOMDRAW_H_
