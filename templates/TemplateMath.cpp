// SPDX-License-Identifier: MIT
#include "templates/TemplateMath.h"

#include <cmath>

namespace sensornet::templates {
namespace {

constexpr double kHalfPi = 1.57079632679489661923;

// sin(x) for |x| <= pi/4: x - x^3/3! + ... - x^19/19!... truncated after x^17/17!.
double sinPolynomial(double x) {
  const double x2 = x * x;
  double p = 1.0 / 355687428096000.0;  // 1/17!
  p = p * x2 - 1.0 / 1307674368000.0;  // 1/15!
  p = p * x2 + 1.0 / 6227020800.0;     // 1/13!
  p = p * x2 - 1.0 / 39916800.0;       // 1/11!
  p = p * x2 + 1.0 / 362880.0;         // 1/9!
  p = p * x2 - 1.0 / 5040.0;           // 1/7!
  p = p * x2 + 1.0 / 120.0;            // 1/5!
  p = p * x2 - 1.0 / 6.0;              // 1/3!
  return x + x * (x2 * p);
}

// cos(x) for |x| <= pi/4: 1 - x^2/2! + ... truncated after x^18/18!.
double cosPolynomial(double x) {
  const double x2 = x * x;
  double p = 1.0 / 6402373705728000.0;  // 1/18!
  p = p * x2 - 1.0 / 20922789888000.0;  // 1/16!
  p = p * x2 + 1.0 / 87178291200.0;     // 1/14!
  p = p * x2 - 1.0 / 479001600.0;       // 1/12!
  p = p * x2 + 1.0 / 3628800.0;         // 1/10!
  p = p * x2 - 1.0 / 40320.0;           // 1/8!
  p = p * x2 + 1.0 / 720.0;             // 1/6!
  p = p * x2 - 1.0 / 24.0;              // 1/4!
  p = p * x2 + 0.5;                     // 1/2!
  return 1.0 - x2 * p;
}

// sin(pi/2 * f) for f in [0, 1].
double sinQuarter(double f) {
  if (f <= 0.5) return sinPolynomial(f * kHalfPi);
  return cosPolynomial((1.0 - f) * kHalfPi);
}

// cos(pi/2 * f) for f in [0, 1].
double cosQuarter(double f) {
  if (f <= 0.5) return cosPolynomial(f * kHalfPi);
  return sinPolynomial((1.0 - f) * kHalfPi);
}

// Splits `turns` into its quadrant q (0 to 3) and the fraction f of that quadrant, in [0, 1).
void reduce(double turns, int& q, double& f) {
  double t = turns - std::floor(turns);
  if (t >= 1.0) t = 0.0;  // a tiny negative turns rounds up to 1
  const double t4 = t * 4.0;
  const double whole = std::floor(t4);
  q = static_cast<int>(whole);
  f = t4 - whole;
}

}  // namespace

double sineOfTurns(double turns) {
  int q = 0;
  double f = 0.0;
  reduce(turns, q, f);
  double s = 0.0;
  switch (q) {
    case 0:
      s = sinQuarter(f);
      break;
    case 1:
      s = cosQuarter(f);
      break;
    case 2:
      s = -sinQuarter(f);
      break;
    default:
      s = -cosQuarter(f);
      break;
  }
  return s + 0.0;  // -0 becomes +0
}

double cosineOfTurns(double turns) {
  int q = 0;
  double f = 0.0;
  reduce(turns, q, f);
  double c = 0.0;
  switch (q) {
    case 0:
      c = cosQuarter(f);
      break;
    case 1:
      c = -sinQuarter(f);
      break;
    case 2:
      c = -cosQuarter(f);
      break;
    default:
      c = sinQuarter(f);
      break;
  }
  return c + 0.0;
}

double naturalLog(double x) {
  // fdlibm's split of ln 2: ln2_hi has its low 32 bits zero, so e * ln2_hi is exact for |e| < 2^11.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kSqrtHalf = 0.70710678118654752440;
  int e = 0;
  double m = std::frexp(x, &e);  // x = m * 2^e, m in [1/2, 1)
  if (m < kSqrtHalf) {
    m *= 2.0;
    --e;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  double p = 1.0 / 23.0;
  p = p * s2 + 1.0 / 21.0;
  p = p * s2 + 1.0 / 19.0;
  p = p * s2 + 1.0 / 17.0;
  p = p * s2 + 1.0 / 15.0;
  p = p * s2 + 1.0 / 13.0;
  p = p * s2 + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  // 2s * (1 + s2 * p), the leading 2s kept apart so that it is not rounded into the rest.
  const double twoS = 2.0 * s;
  const double logM = twoS + twoS * (s2 * p);
  const double de = static_cast<double>(e);
  return de * kLn2Hi + (logM + de * kLn2Lo);
}

}  // namespace sensornet::templates
