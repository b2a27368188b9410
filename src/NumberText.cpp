// SPDX-License-Identifier: MIT
#include "src/NumberText.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "src/ShortestDecimal.h"

namespace sensornet {
namespace {

char* writeLibraryGeneral6(char* out, double value) {
  return std::to_chars(out, out + kGeneralNumberCapacity, value, std::chars_format::general, 6).ptr;
}

// "00", "01", ... "99": two digits a step.
constexpr struct DigitPairs {
  char text[200] = {};
  constexpr DigitPairs() {
    for (std::size_t i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
} kDigitPairs;

// REQUIRES: value < 100.
inline void writePair(char* out, std::uint32_t value) {
  std::memcpy(out, kDigitPairs.text + std::size_t{2} * value, 2);
}

// Eight zeros and the start of a fraction with up to six zeros, copied eight at a time.
constexpr char kZeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
constexpr char kFractionStart[8] = {'0', '.', '0', '0', '0', '0', '0', '0'};

constexpr std::uint64_t kPowersOfTen[] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000};

// The number of decimal digits of `value`.
// REQUIRES: 0 < value < 10^17.
inline int decimalLength(std::uint64_t value) {
  // 1233 / 4096 is just above log10(2): from the bit length, the digits or one less.
  const int guess = ((64 - std::countl_zero(value)) * 1233) >> 12;
  return guess + static_cast<int>(value >= kPowersOfTen[guess]);
}

// The eight digits of `value`, zeros in front, as eight characters in memory order (the first
// digit in the lowest byte), all at once: the value split into lanes of a 64-bit word, least
// significant lane first, two of 32 bits (the first four digits, the last four), then four of 16
// bits (two digits each), then eight of a byte. x / 100 as (x * 10486) >> 20 is exact for x below
// 10,000, x / 10 as (x * 103) >> 10 for x below 100, and no lane's product reaches the next lane.
// REQUIRES: value < 10^8.
inline std::uint64_t eightDigits(std::uint32_t value) {
  static_assert(std::endian::native == std::endian::little, "the lanes assume little-endian");
  const std::uint64_t fours = (value / 10000) | (static_cast<std::uint64_t>(value % 10000) << 32);
  const std::uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007f0000007f;
  const std::uint64_t twos = hundreds | ((fours - hundreds * 100) << 16);
  const std::uint64_t tens = ((twos * 103) >> 10) & 0x000f000f000f000f;
  const std::uint64_t ones = tens | ((twos - tens * 10) << 8);
  return ones + 0x3030303030303030;
}

// Writes the last `count` of the eight digits of `value` at `out`, then 8 - count zero bytes.
// REQUIRES: value < 10^count, count from 1 to 8; room for eight characters.
inline void writeLastDigits(char* out, std::uint32_t value, int count) {
  const std::uint64_t word = eightDigits(value) >> (8 * (8 - count));
  std::memcpy(out, &word, sizeof word);
}

// Writes the `length` digits of `value` at `out`, and may write anything in the
// max(0, 8 - length) characters after them (each caller writes over them or ends before).
// REQUIRES: value < 10^length, length from 1 to 17; room for max(length, 8) characters.
inline void writeDigits(char* out, std::uint64_t value, int length) {
  if (length == 17) {
    *out++ = static_cast<char>('0' + value / kPowersOfTen[16]);
    value %= kPowersOfTen[16];
    length = 16;
  }
  if (length <= 8) {
    writeLastDigits(out, static_cast<std::uint32_t>(value), length);
    return;
  }
  const auto high = static_cast<std::uint32_t>(value / 100000000);
  const std::uint64_t low = eightDigits(static_cast<std::uint32_t>(value % 100000000));
  writeLastDigits(out, high, length - 8);
  std::memcpy(out + length - 8, &low, sizeof low);
}

// The exact digits of an integral double of 2^53 or more and below 10^22, which std::to_chars
// writes in fixed notation in full rather than as its shortest digits padded with zeros.
char* writeWholeDouble(char* out, double value) {
  __extension__ using Uint128 = unsigned __int128;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t c = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int q = static_cast<int>((bits >> 52) & 0x7ff) - 1075;  // from 1 to 21 here
  const Uint128 whole = static_cast<Uint128>(c) << q;
  const auto high = static_cast<std::uint64_t>(whole / kPowersOfTen[16]);  // below 10^6
  const auto low = static_cast<std::uint64_t>(whole % kPowersOfTen[16]);
  if (high == 0) {  // from 2^53 to 10^16: 16 digits
    writeDigits(out, low, 16);
    return out + 16;
  }
  const int highLength = decimalLength(high);
  writeDigits(out, high, highLength);
  writeDigits(out + highLength, low, 16);  // zeros in front
  return out + highLength + 16;
}

}  // namespace

char* writeShortest(char* out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (((bits >> 52) & 0x7ff) == 0x7ff) {  // as std::to_chars: "inf", "-inf", "nan", "-nan"
    const bool nan = (bits & ((std::uint64_t{1} << 52) - 1)) != 0;
    const char* const text = nan ? "-nan" : "-inf";
    const std::size_t skip = bits >> 63 != 0 ? 0 : 1;
    std::memcpy(out, text + skip, 4 - skip);
    return out + 4 - skip;
  }
  if (bits >> 63 != 0) *out++ = '-';
  if (value == 0) {
    *out = '0';
    return out + 1;
  }
  const ShortestDecimal decimal = shortestDecimal(value);
  const int length = decimalLength(decimal.digits);
  // The value is d.ddd * 10^exponent. Fixed notation unless scientific is shorter: d[.ddd]e+XX
  // takes the digits, the point when there are two or more, and four or five characters more.
  const int exponent = decimal.exponent + length - 1;
  const int scientific =
      length + (length > 1 ? 1 : 0) + (exponent <= -100 || exponent >= 100 ? 5 : 4);
  if (exponent >= 0) {
    if (length > exponent + 1) {  // ddd.ddd, always the shorter
      // The digits one place on, then the first exponent + 1 (at most 16) back by one in a store
      // of 8 or 16 characters, which also moves the fraction's first 6 or fewer: the 8 after the
      // point are put back. At most 26 characters are touched.
      writeDigits(out + 1, decimal.digits, length);
      unsigned char tail[8];
      std::memcpy(tail, out + exponent + 2, sizeof tail);
      if (exponent < 8) {
        unsigned char head[8];
        std::memcpy(head, out + 1, sizeof head);
        std::memcpy(out, head, sizeof head);
      } else {
        unsigned char head[16];
        std::memcpy(head, out + 1, sizeof head);
        std::memcpy(out, head, sizeof head);
      }
      std::memcpy(out + exponent + 2, tail, sizeof tail);
      out[exponent + 1] = '.';
      return out + length + 1;
    }
    if (exponent + 1 <= scientific) {  // an integer, zeros after its digits
      // From 2^53 on, doubles are integers and to_chars writes their exact digits; below, an
      // integral shortest decimal is the value itself (it has a double of its own).
      if (decimal.exponent > 0 && std::fabs(value) >= 0x1p53) {
        return writeWholeDouble(out, std::fabs(value));
      }
      // Fixed notation wins only with exponent + 1 <= length + 5: five zeros at most, which one
      // copy of eight covers.
      writeDigits(out, decimal.digits, length);
      std::memcpy(out + length, kZeros, sizeof kZeros);
      return out + exponent + 1;
    }
  } else if (length + 1 - exponent <= scientific) {  // 0.000ddd: -exponent is at most 4 here
    std::memcpy(out, kFractionStart, sizeof kFractionStart);
    writeDigits(out + 1 - exponent, decimal.digits, length);
    return out + 1 - exponent + length;
  }
  writeDigits(out + 1, decimal.digits, length);
  out[0] = out[1];
  if (length > 1) {
    out[1] = '.';
    out += length + 1;
  } else {
    out += 1;
  }
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  const auto absolute = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  if (absolute >= 100) {
    out[2] = static_cast<char>('0' + absolute / 100);
    writePair(out + 3, absolute % 100);
    return out + 5;
  }
  writePair(out + 2, absolute);
  return out + 4;
}

char* writeZeroPadded(char* out, std::uint32_t value, std::size_t width) {
  char digits[kDecimalCapacity];
  const char* const end = writeDecimal(digits, value);
  const auto length = static_cast<std::size_t>(end - digits);
  for (std::size_t i = length; i < width; ++i) *out++ = '0';
  std::memcpy(out, digits, length);
  return out + length;
}

char* writeGeneral6(char* out, double value) {
  // Beyond these magnitudes the exponent could reach three digits; such values are rare enough to
  // leave to the library.
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-90 && magnitude <= 1e90)) return writeLibraryGeneral6(out, value);

  // The shortest round-trip digits; with seven or fewer, the library's own conversion.
  const ShortestDecimal decimal = shortestDecimal(value);
  const int length = decimalLength(decimal.digits);
  if (length <= 7) return writeLibraryGeneral6(out, value);
  const bool negative = value < 0;
  int exponent = decimal.exponent + length - 1;

  // Round to six digits. The seventh decides: with eight or more digits a '5' there is always
  // followed by more nonzero digits, so it never marks a tie.
  const std::uint64_t seven = decimal.digits / kPowersOfTen[length - 7];
  auto six = static_cast<std::uint32_t>(seven / 10 + (seven % 10 >= 5 ? 1 : 0));
  if (six == 1000000) {  // 999999.5... carries into the next power of ten
    six = 100000;
    ++exponent;
  }
  char digits[6];
  writePair(digits, six / 10000);
  writePair(digits + 2, six / 100 % 100);
  writePair(digits + 4, six % 100);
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
