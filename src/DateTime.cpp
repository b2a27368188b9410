// SPDX-License-Identifier: MIT
#include "src/DateTime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <string_view>

#include "src/NumberText.h"

using sensornet::writeDecimal;
using sensornet::writeZeroPadded;

namespace {

// Entry m is the length of month m; entry 0 is never summed.
using MonthTable = std::array<std::uint32_t, 13>;

constexpr std::array<const char*, 7> kWeekdayNames = {"Thu ", "Fri ", "Sat ", "Sun ",
                                                      "Mon ", "Tue ", "Wed "};
constexpr std::array<const char*, 12> kMonthNames = {
    "Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ", "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};

// The offset in milliseconds. The product is formed in single precision, as the offset is given;
// a product beyond the signed 32-bit range would make the truncating conversion undefined, so it
// is clamped first.
std::int64_t offsetMilliseconds(float timeZone) {
  const float product = 3600000.0F * timeZone;
  if (std::isnan(product)) return 0;
  // 2^31 is exact in single precision; every float below it truncates into range.
  if (product >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (product < -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(product);
}

char* writeText(char* out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

}  // namespace

DateTime::DateTime(float timeZone)
    : DateTime(std::chrono::system_clock::now().time_since_epoch(), timeZone) {}

DateTime::DateTime(ClockReading sinceEpoch, float timeZone) {
  // duration_cast truncates toward zero: the part below one millisecond is dropped.
  const std::int64_t reading =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  // A 64-bit nanosecond reading holds at most about 9.2e15 ms, so this sum cannot overflow.
  const std::int64_t total = reading + offsetMilliseconds(timeZone);
  if (total < 0) {
    millisecondsSince_1January1970 = 0;
  } else if (static_cast<std::uint64_t>(total) > kLastMillisecond) {
    millisecondsSince_1January1970 = kLastMillisecond;
  } else {
    millisecondsSince_1January1970 = static_cast<std::uint64_t>(total);
  }
  setTimeVariables();
}

void DateTime::setTimeVariables() {
  // The total is at most kLastMillisecond, so the quotient fits 32 bits.
  secondsSince_1January1970 = static_cast<std::uint32_t>(millisecondsSince_1January1970 / 1000);
  millisecond = static_cast<std::uint32_t>(millisecondsSince_1January1970 % 1000);
  minutesSince_1January1970 = secondsSince_1January1970 / 60;
  second = secondsSince_1January1970 % 60;
  hoursSince_1January1970 = minutesSince_1January1970 / 60;
  minute = minutesSince_1January1970 % 60;
  daysSince_1January1970 = hoursSince_1January1970 / 24;
  hour = hoursSince_1January1970 % 24;
  calculateYearMonth();
  year = yearsSince_1January1970 + 1970;
  month = monthsSince_1January1970 - 12 * yearsSince_1January1970;
  thursdayWeeksSince_1January1970 = daysSince_1January1970 / 7;
  dayOfWeek = daysSince_1January1970 % 7;
  calculateDay();
}

bool DateTime::isLeapYear(std::uint32_t Year) {
  return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

namespace {

MonthTable monthLengths(bool leapYear) {
  MonthTable days = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (leapYear) days[2] = 29;
  return days;
}

}  // namespace

void DateTime::calculateYearMonth() {
  yearsSince_1January1970 = 0;
  monthsSince_1January1970 = 0;
  std::uint32_t remaining = daysSince_1January1970;
  for (;;) {
    const std::uint32_t yearLength = isLeapYear(1970 + yearsSince_1January1970) ? 366 : 365;
    if (remaining < yearLength) break;
    remaining -= yearLength;
    ++yearsSince_1January1970;
  }
  // `remaining` is now the 0-based day of the year, below its length, so the month loop stops by
  // December at the latest and never reads past the table.
  const MonthTable days = monthLengths(isLeapYear(yearsSince_1January1970 + 1970));
  std::uint32_t counter = 1;
  while (remaining >= days[counter]) {
    remaining -= days[counter];
    ++counter;
  }
  monthsSince_1January1970 = 12 * yearsSince_1January1970 + counter;
}

void DateTime::calculateDay() {
  std::uint32_t sum = 0;
  for (std::uint32_t y = 1970; y < year; ++y) sum += isLeapYear(y) ? 366 : 365;
  const MonthTable days = monthLengths(isLeapYear(year));
  for (std::uint32_t m = 1; m < month; ++m) sum += days[m];
  day = daysSince_1January1970 - sum + 1;
}

char* DateTime::writeTime(char* out) const {
  out = writeZeroPadded(out, hour, 2);
  *out++ = ':';
  out = writeZeroPadded(out, minute, 2);
  *out++ = ':';
  out = writeZeroPadded(out, second, 2);
  *out++ = ':';
  return writeZeroPadded(out, millisecond, 3);
}

char* DateTime::writeStamp(char* out) const {
  // Values outside the tables take the last row, so no lookup leaves its table.
  out = writeText(out, kWeekdayNames[dayOfWeek < 6 ? dayOfWeek : 6]);
  out = writeText(out, kMonthNames[month >= 1 && month < 12 ? month - 1 : 11]);
  out = writeDecimal(out, day);
  *out++ = ' ';
  out = writeTime(out);
  *out++ = ' ';
  out = writeDecimal(out, year);
  *out++ = '\n';
  return out;
}

char* DateTime::writeIso8601(char* out, float timeZone) const {
  out = writeZeroPadded(out, year, 4);
  *out++ = '-';
  out = writeZeroPadded(out, month, 2);
  *out++ = '-';
  out = writeZeroPadded(out, day, 2);
  *out++ = 'T';
  out = writeZeroPadded(out, hour, 2);
  *out++ = ':';
  out = writeZeroPadded(out, minute, 2);
  *out++ = ':';
  out = writeZeroPadded(out, second, 2);
  *out++ = '.';
  out = writeZeroPadded(out, millisecond, 3);
  // The offset as the stamp applied it, in whole minutes.
  const std::int64_t offset = offsetMilliseconds(timeZone) / 60000;
  const std::int64_t minutes = offset < 0 ? -offset : offset;
  *out++ = offset < 0 ? '-' : '+';
  out = writeZeroPadded(out, static_cast<std::uint32_t>(minutes / 60), 2);
  *out++ = ':';
  return writeZeroPadded(out, static_cast<std::uint32_t>(minutes % 60), 2);
}

std::int64_t DateTime::epochMilliseconds(float timeZone) const {
  // The local total is at most kLastMillisecond (about 4.3e12) and the offset at most 2^31 ms,
  // so the difference fits easily.
  const std::int64_t offsetMinutes = offsetMilliseconds(timeZone) / 60000;
  return static_cast<std::int64_t>(millisecondsSince_1January1970) - offsetMinutes * 60000;
}

std::string DateTime::get_time() const {
  char text[kTimeTextLength];
  return {text, writeTime(text)};
}

std::ostream& operator<<(std::ostream& os, const DateTime& dateTimeObject) {
  char convertStream[DateTime::kStampCapacity];
  const char* const end = dateTimeObject.writeStamp(convertStream);
  return os.write(convertStream, end - convertStream);
}
