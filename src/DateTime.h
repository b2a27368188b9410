// SPDX-License-Identifier: MIT
#ifndef SENSORNET_DATETIME_H_
#define SENSORNET_DATETIME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// A DateTime is a local time stamp: one reading of the wall clock shifted by a fixed offset of
// `timeZone` hours (no daylight-saving rule), broken down once, at construction, into Gregorian
// calendar fields. Beside the fields it keeps the running counts since 1 January 1970 00:00:00.000
// local from which they are derived. Nothing changes an object after its constructor returns.
//
// The 32-bit seconds count bounds the instants it can name to 1 January 1970 00:00:00.000 up to
// 7 February 2106 06:28:15.999 local. Out-of-range inputs have these defined outcomes:
//   - a local total before 1970 (a negative sum of reading and offset) becomes
//     1 January 1970 00:00:00.000 (total 0);
//   - a local total after 7 February 2106 06:28:15.999 becomes that last instant
//     (total 4294967295999);
//   - an offset product 3600000 * timeZone outside the signed 32-bit range is clamped to the
//     nearest end of that range (-2147483648 or 2147483647 milliseconds), and a NaN offset
//     counts as 0.
// So every object names one valid instant and its fields agree with its millisecond total.
class DateTime {
 public:
  // Time since 1970 as the system clock reports it.
  using ClockReading = std::chrono::system_clock::duration;

  // The last local millisecond the fields can name: 2^32 - 1 whole seconds plus 999 ms.
  static constexpr std::uint64_t kLastMillisecond = 4294967295999ULL;
  // Length of the time text ("hh:mm:ss:mmm").
  static constexpr std::size_t kTimeTextLength = 12;
  // Room the stream form needs: "Wed Dec 31 23:59:59:999 2106\n" is 29 bytes.
  static constexpr std::size_t kStampCapacity = 32;

  // Reads the system clock once and delegates to the constructor below.
  explicit DateTime(float timeZone);

  // Builds the time stamp of a given clock reading. The reading is cut to whole milliseconds
  // toward zero (never rounded); the offset is 3600000 * timeZone in single precision, truncated
  // toward zero to a signed 32-bit count of milliseconds.
  DateTime(ClockReading sinceEpoch, float timeZone);

  // The time text "hh:mm:ss:mmm", zero-padded, always 12 characters.
  std::string get_time() const;

  // Writes the time text to `out` and returns the end of what was written.
  // REQUIRES: `out` has room for kTimeTextLength characters.
  char* writeTime(char* out) const;

  // Writes the stream form "Www Mmm d hh:mm:ss:mmm yyyy\n" to `out` and returns its end.
  // REQUIRES: `out` has room for kStampCapacity characters.
  char* writeStamp(char* out) const;

  // Room the ISO 8601 form needs: "2106-02-07T06:28:15.999-596:31" is 30 bytes at the largest
  // offset the clamping allows (2147483647 ms, 596 h 31 min).
  static constexpr std::size_t kIso8601Capacity = 40;

  // Writes the local instant in ISO 8601 with its offset, "2026-12-15T23:33:30.162+03:00", and
  // returns its end. `timeZone` is the offset the stamp was built with; it is written as the
  // constructor applied it, in whole minutes ("+03:00" for 3.0F).
  // REQUIRES: `out` has room for kIso8601Capacity characters.
  char* writeIso8601(char* out, float timeZone) const;

  // The instant the ISO 8601 form names, in milliseconds since 1970-01-01T00:00:00Z: the local
  // total less the offset as writeIso8601 writes it (whole minutes). Negative for the clamped
  // stamps before 1970 local (1970-01-01T00:00:00.000+03:00 is -10800000).
  std::int64_t epochMilliseconds(float timeZone) const;

  // Writes the stream form to `os` in one unformatted insertion, so the caller's fill, width,
  // flags and precision neither shape it nor are changed by it. Does not flush.
  friend std::ostream& operator<<(std::ostream& os, const DateTime& dateTimeObject);

  std::uint64_t getMillisecondsSince1January1970() const { return millisecondsSince_1January1970; }
  std::uint32_t getSecondsSince1January1970() const { return secondsSince_1January1970; }
  std::uint32_t getMinutesSince1January1970() const { return minutesSince_1January1970; }
  std::uint32_t getHoursSince1January1970() const { return hoursSince_1January1970; }
  std::uint32_t getDaysSince1January1970() const { return daysSince_1January1970; }
  std::uint32_t getMonthsSince1January1970() const { return monthsSince_1January1970; }
  std::uint32_t getYearsSince1January1970() const { return yearsSince_1January1970; }
  std::uint32_t getThursdayWeeksSince1January1970() const {
    return thursdayWeeksSince_1January1970;
  }
  std::uint32_t getDayOfWeek() const { return dayOfWeek; }  // 0 = Thursday
  std::uint32_t getMillisecond() const { return millisecond; }
  std::uint32_t getSecond() const { return second; }
  std::uint32_t getMinute() const { return minute; }
  std::uint32_t getHour() const { return hour; }
  std::uint32_t getDay() const { return day; }
  std::uint32_t getMonth() const { return month; }  // 1 = January
  std::uint32_t getYear() const { return year; }

 private:
  void setTimeVariables();
  void calculateYearMonth();
  void calculateDay();
  static bool isLeapYear(std::uint32_t Year);

  std::uint64_t millisecondsSince_1January1970;
  std::uint32_t secondsSince_1January1970;
  std::uint32_t minutesSince_1January1970;
  std::uint32_t hoursSince_1January1970;
  std::uint32_t daysSince_1January1970;
  std::uint32_t monthsSince_1January1970;
  std::uint32_t yearsSince_1January1970;
  std::uint32_t thursdayWeeksSince_1January1970;
  std::uint32_t dayOfWeek;
  std::uint32_t millisecond;
  std::uint32_t second;
  std::uint32_t minute;
  std::uint32_t hour;
  std::uint32_t day;
  std::uint32_t month;
  std::uint32_t year;
};

#endif  // SENSORNET_DATETIME_H_
