// SPDX-License-Identifier: MIT
#include "check/StampParser.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "src/Notification.h"

namespace sensornet::check {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the name at the front of `text` from `names`, with the space after it; returns its index
// or -1.
template <std::size_t N>
int takeName(std::string_view& text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text.size() > 3 && text.substr(0, 3) == names[i] && text[3] == ' ') {
      text.remove_prefix(4);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads a decimal number of `minDigits` to `maxDigits` digits at the front of `text`, without a
// leading zero unless `padded` (then exactly maxDigits digits); at most 9 digits, so it fits.
bool takeNumber(std::string_view& text, std::size_t minDigits, std::size_t maxDigits, bool padded,
                std::uint32_t& value) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n < minDigits || n > maxDigits) return false;
  if (!padded && n > 1 && text[0] == '0') return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i)
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  text.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

StampReading fail(std::string_view reason) { return {false, {}, reason}; }

// The offset the stamps carry: the local time DateTime gives a zero reading, so the arithmetic
// is DateTime's own.
std::chrono::milliseconds stampOffset() {
  static const std::chrono::milliseconds offset{
      static_cast<std::int64_t>(DateTime(DateTime::ClockReading{}, Notification::kTimeZoneHours)
                                    .getMillisecondsSince1January1970())};
  return offset;
}

// The reading of a local date and time whose fields were read with their widths; `weekday`
// (0 = Sunday) is checked against the date unless it is negative.
StampReading reading(std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                     std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond,
                     int weekday) {
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");
  if (year < 1970 || year > 2106) return fail("year out of range (1970 to 2106)");
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                            std::chrono::day{day}};
  if (!date.ok()) return fail("day out of range for the month");
  const sys_days days{date};
  if (weekday >= 0 && std::chrono::weekday{days}.c_encoding() != static_cast<unsigned>(weekday))
    return fail("weekday does not agree with the date");
  const milliseconds local = days.time_since_epoch() + hours{hour} + minutes{minute} +
                             seconds{second} + milliseconds{millisecond};
  if (local.count() < 0 || static_cast<std::uint64_t>(local.count()) > DateTime::kLastMillisecond)
    return fail("instant out of range (after 7 February 2106 06:28:15.999)");
  return {true, duration_cast<DateTime::ClockReading>(local - stampOffset()), {}};
}

}  // namespace

StampReading parseStamp(std::string_view text) {
  const int weekday = takeName(text, kWeekdays);
  if (weekday < 0) return fail("no weekday name (Sun to Sat) and space");
  const int month = takeName(text, kMonths);
  if (month < 0) return fail("no month name (Jan to Dec) and space");
  std::uint32_t day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, year = 0;
  if (!takeNumber(text, 1, 2, false, day) || !takeChar(text, ' '))
    return fail("no day of one or two digits and space");
  if (!takeNumber(text, 2, 2, true, hour) || !takeChar(text, ':') ||
      !takeNumber(text, 2, 2, true, minute) || !takeChar(text, ':') ||
      !takeNumber(text, 2, 2, true, second) || !takeChar(text, ':') ||
      !takeNumber(text, 3, 3, true, millisecond) || !takeChar(text, ' '))
    return fail("no time hh:mm:ss:mmm and space");
  // Up to nine digits are read so that a year like 99999 is named out of range, not malformed.
  if (!takeNumber(text, 1, 9, false, year) || !text.empty())
    return fail("no year without leading zero at the end");
  return reading(year, static_cast<std::uint32_t>(month + 1), day, hour, minute, second,
                 millisecond, weekday);
}

StampReading parseIso8601Stamp(std::string_view text) {
  std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::uint32_t offsetHours = 0, offsetMinutes = 0;
  if (!takeNumber(text, 4, 4, true, year) || !takeChar(text, '-') ||
      !takeNumber(text, 2, 2, true, month) || !takeChar(text, '-') ||
      !takeNumber(text, 2, 2, true, day) || !takeChar(text, 'T'))
    return fail("no date yyyy-mm-dd and T");
  if (!takeNumber(text, 2, 2, true, hour) || !takeChar(text, ':') ||
      !takeNumber(text, 2, 2, true, minute) || !takeChar(text, ':') ||
      !takeNumber(text, 2, 2, true, second) || !takeChar(text, '.') ||
      !takeNumber(text, 3, 3, true, millisecond))
    return fail("no time hh:mm:ss.mmm");
  if ((!takeChar(text, '+') && !takeChar(text, '-')) ||
      !takeNumber(text, 2, 2, true, offsetHours) || !takeChar(text, ':') ||
      !takeNumber(text, 2, 2, true, offsetMinutes) || !text.empty())
    return fail("no offset +hh:mm at the end");
  if (month < 1 || month > 12) return fail("month out of range");
  return reading(year, month, day, hour, minute, second, millisecond, -1);
}

}  // namespace sensornet::check
