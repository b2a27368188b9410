// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEMPLATES_TEMPLATEMATH_H_
#define SENSORNET_TEMPLATES_TEMPLATEMATH_H_

// The sine, cosine and natural logarithm the template generators draw with. The C library's
// functions may round differently from one libm to the next, and a template's values must be the
// same bytes on every machine that replays them, so these use + - * /, std::sqrt (correctly
// rounded by IEEE 754), std::floor and std::frexp (both exact) only, each operation rounded on its
// own (the build forbids contraction into fused multiply-adds). They are within a few ulp of the
// true values; reproducibility, not the last ulp, is their point.
namespace sensornet::templates {

// sin(2 * pi * turns) and cos(2 * pi * turns). The angle is reduced in turns, where it is exact:
// t = turns - floor(turns), then q = floor(4t) and f = 4t - q (exact, since 4t < 4) name the
// quadrant and the fraction of it; a fraction above 1/2 is reflected (1 - f, exact) so that the
// polynomials (Taylor series of sin and cos to x^17 and x^18, Horner form) only see x = g * pi/2
// with g in [0, 1/2], where their truncation error is below 10^-19. A zero comes out as +0.
double sineOfTurns(double turns);
double cosineOfTurns(double turns);

// ln(x) for a positive finite x: x = m * 2^e with m in [sqrt(1/2), sqrt(2)) (std::frexp, then one
// exact doubling), ln(m) = 2 * atanh(s) with s = (m - 1) / (m + 1), |s| < 0.1716, as the series
// 2s * (1 + s^2/3 + s^4/5 + ... + s^22/23), and e * ln 2 added in two parts (fdlibm's ln2_hi,
// whose products with e are exact, and ln2_lo).
// REQUIRES: x > 0 and finite.
double naturalLog(double x);

}  // namespace sensornet::templates

#endif  // SENSORNET_TEMPLATES_TEMPLATEMATH_H_
