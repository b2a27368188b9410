// SPDX-License-Identifier: MIT
#include "src/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace sensornet {
namespace {

char* writeLibraryGeneral6(char* out, double value) {
  return std::to_chars(out, out + kGeneralNumberCapacity, value, std::chars_format::general, 6).ptr;
}

}  // namespace

char* writeZeroPadded(char* out, std::uint32_t value, std::size_t width) {
  char digits[kDecimalCapacity];
  const char* const end = writeDecimal(digits, value);
  const auto length = static_cast<std::size_t>(end - digits);
  for (std::size_t i = length; i < width; ++i) *out++ = '0';
  std::memcpy(out, digits, length);
  return out + length;
}

char* writeGeneral6(char* out, double value) {
  // Beyond these magnitudes the exponent could reach three digits, and the shortest form would
  // count characters rather than digits; such values are rare enough to leave to the library.
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-90 && magnitude <= 1e90)) return writeLibraryGeneral6(out, value);

  // Shortest round trip in scientific form: "-d.ddddde-XX", at most 17 digits; the magnitude
  // check keeps the exponent to two digits, so 'e' stands four from the end.
  char shortest[32];
  const char* const end =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
  const bool negative = shortest[0] == '-';
  const char* const first = shortest + (negative ? 1 : 0);  // the first digit; '.' follows it
  const char* const e = end - 4;
  // Digits: the first, then those between '.' and 'e'.
  if (*e != 'e' || e - first - 1 <= 7) return writeLibraryGeneral6(out, value);
  int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  if (e[1] == '-') exponent = -exponent;

  // Round to six digits. The seventh decides: with eight or more digits a '5' there is always
  // followed by more nonzero digits, so it never marks a tie.
  char digits[6] = {first[0], first[2], first[3], first[4], first[5], first[6]};
  if (first[7] >= '5') {
    int i = 5;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {  // 999999.5... carries into the next power of ten
      digits[0] = '1';
      ++exponent;
    }
  }
  int significant = 6;
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  if (negative) *out++ = '-';
  if (exponent >= 0 && exponent < 6) {
    // All six digits with the point after digit `exponent`, then cut: the integer part stays
    // whole, the fraction keeps its significant digits, a bare point goes.
    char* p = out;
    for (int i = 0; i < 6; ++i) {
      *p++ = digits[i];
      if (i == exponent) *p++ = '.';
    }
    return out + (significant > exponent + 1 ? significant + 1 : exponent + 1);
  }
  if (exponent < 0 && exponent >= -4) {
    // "0." and -exponent - 1 zeros before the digits.
    constexpr char kLeading[] = {'0', '.', '0', '0', '0'};
    std::memcpy(out, kLeading, sizeof kLeading);
    std::memcpy(out + 1 - exponent, digits, sizeof digits);
    return out + 1 - exponent + significant;
  }
  out[0] = digits[0];
  out[1] = '.';
  std::memcpy(out + 2, digits + 1, sizeof digits - 1);
  out += significant > 1 ? significant + 1 : 1;
  const int absolute = exponent < 0 ? -exponent : exponent;
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  out[2] = static_cast<char>('0' + absolute / 10);
  out[3] = static_cast<char>('0' + absolute % 10);
  return out + 4;
}

}  // namespace sensornet
