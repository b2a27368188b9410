// SPDX-License-Identifier: MIT
#ifndef SENSORNET_NUMBERTEXT_H_
#define SENSORNET_NUMBERTEXT_H_

#include <charconv>
#include <cstddef>
#include <cstdint>

// Every number the programs print is written by one of these functions, into a caller's buffer,
// with no allocation and no locale.
namespace sensornet {

// The most characters a 32-bit unsigned value takes: "4294967295".
inline constexpr std::size_t kDecimalCapacity = 10;

// The hexadecimal digits, lower case, by value: the escapes of JSON strings and of diagnostics.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes `value` in decimal without leading zeros at `out` and returns the end.
// REQUIRES: `out` has room for kDecimalCapacity characters.
inline char* writeDecimal(char* out, std::uint32_t value) {
  return std::to_chars(out, out + kDecimalCapacity, value).ptr;
}

// Writes `value` padded on the left with zeros to at least `width` digits and returns the end.
// REQUIRES: `out` has room for the larger of `width` and kDecimalCapacity characters.
char* writeZeroPadded(char* out, std::uint32_t value, std::size_t width);

// The text of a double in general notation with six significant digits, exactly as printf's
// "%g" (and std::to_chars with chars_format::general and precision 6) writes it: rounded to six
// digits, fixed notation when the rounded value's decimal exponent is from -4 to 5, scientific
// otherwise ("1.23e-05", "1e+06"), trailing zeros and a bare decimal point dropped.
//
// Why not just call std::to_chars(general, 6): it is the single largest cost of a report (1212
// conversions each). This takes the shortest round-trip digits (src/ShortestDecimal.h) and rounds
// them to six. That gives the same result whenever the shortest form has eight or more significant
// digits, which nearly every random value has: all reals between the value and its shortest form
// round to the same double, so if a rounding boundary of six-digit numbers (a number of at most
// seven significant digits) or a power of ten lay between them, that shorter number would itself
// be a shorter round-trip form. With seven digits or fewer the shortest form may sit on the other
// side of a boundary (or on a tie), so those values, like zero, infinities and NaN, take the
// library's own general conversion.

// The most characters written: "-1.23457e-308".
inline constexpr std::size_t kGeneralNumberCapacity = 16;

// Writes the text of `value` at `out` and returns its end.
// REQUIRES: `out` has room for kGeneralNumberCapacity characters.
char* writeGeneral6(char* out, double value);

// The most characters of a shortest round-trip text: "-2.2250738585072014e-308" is 24.
inline constexpr std::size_t kShortestNumberCapacity = 32;

// Writes the shortest text that reads back as exactly `value`, byte for byte what
// std::to_chars(first, last, value) writes: the fewest significant digits, the nearest of them
// when several, in fixed or scientific notation, whichever is shorter (fixed on a tie), e.g.
// "9.754765937477812", "1e-05", "100", "1e+22"; an integer of 2^53 or more in fixed notation in
// all its exact digits ("36028797018963968"). Infinities and NaN come out as "inf", "-inf", "nan"
// and "-nan"; callers that need another form (JSON has none) check for them first.
// Why not std::to_chars: it was two thirds of the feed's JSON Lines instructions (about 1,200
// doubles a record); this one (src/ShortestDecimal.h) takes less than half of its instructions
// on the feed's values (bench/shortest-bench).
// REQUIRES: `out` has room for kShortestNumberCapacity characters.
char* writeShortest(char* out, double value);

}  // namespace sensornet

#endif  // SENSORNET_NUMBERTEXT_H_
