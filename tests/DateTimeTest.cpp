// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include "src/DateTime.h"

namespace {

using namespace std::chrono;

// A clock reading for a civil UTC instant, computed by the standard library's calendar.
DateTime::ClockReading at(year_month_day date, milliseconds timeOfDay = {}) {
  return duration_cast<DateTime::ClockReading>(sys_days{date}.time_since_epoch() + timeOfDay);
}

milliseconds hms(int h, int m, int s, int ms) {
  return hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}

TEST(DateTimeTest, WorkedExampleFillsEveryField) {
  // 5 March 2024 11:07:09.042 UTC, local time three hours ahead.
  const DateTime t(milliseconds{1709636829042}, 3.0F);
  EXPECT_EQ(t.getMillisecondsSince1January1970(), 1709647629042U);
  EXPECT_EQ(t.getSecondsSince1January1970(), 1709647629U);
  EXPECT_EQ(t.getMinutesSince1January1970(), 28494127U);
  EXPECT_EQ(t.getHoursSince1January1970(), 474902U);
  EXPECT_EQ(t.getDaysSince1January1970(), 19787U);
  EXPECT_EQ(t.getMonthsSince1January1970(), 651U);
  EXPECT_EQ(t.getYearsSince1January1970(), 54U);
  EXPECT_EQ(t.getThursdayWeeksSince1January1970(), 2826U);
  EXPECT_EQ(t.getDayOfWeek(), 5U);
  EXPECT_EQ(t.getMillisecond(), 42U);
  EXPECT_EQ(t.getSecond(), 9U);
  EXPECT_EQ(t.getMinute(), 7U);
  EXPECT_EQ(t.getHour(), 14U);
  EXPECT_EQ(t.getDay(), 5U);
  EXPECT_EQ(t.getMonth(), 3U);
  EXPECT_EQ(t.getYear(), 2024U);
}

struct CalendarCase {
  const char* what;
  DateTime::ClockReading reading;
  float timeZone;
  unsigned year, month, day, dayOfWeek, hour, minute, second, millisecond;
};

TEST(DateTimeTest, CalendarEdgeCases) {
  const CalendarCase cases[] = {
      {"epoch", {}, 0.0F, 1970, 1, 1, 0, 0, 0, 0, 0},
      {"2 Jan 1970 05:00", milliseconds{104400000}, 0.0F, 1970, 1, 2, 1, 5, 0, 0, 0},
      {"leap day 2000, last ms", at(2000y / February / 29, hms(23, 59, 59, 999)), 0.0F,  //
       2000, 2, 29, 5, 23, 59, 59, 999},
      {"1 Mar 2000", at(2000y / February / 29, hms(24, 0, 0, 0)), 0.0F, 2000, 3, 1, 6, 0, 0, 0, 0},
      {"28 Feb 2100", at(2100y / February / 28), 0.0F, 2100, 2, 28, 3, 0, 0, 0, 0},
      {"day after 28 Feb 2100", at(2100y / February / 28, hours{24}), 0.0F, 2100, 3, 1, 4, 0, 0, 0,
       0},
      {"31 Dec 2024", at(2024y / December / 31), 0.0F, 2024, 12, 31, 5, 0, 0, 0, 0},
      {"1 Jan 2025", at(2024y / December / 31, hours{24}), 0.0F, 2025, 1, 1, 6, 0, 0, 0, 0},
      {"1 Feb 2023", at(2023y / February / 1), 0.0F, 2023, 2, 1, 6, 0, 0, 0, 0},
      {"1 Jan 1998", at(1998y / January / 1), 0.0F, 1998, 1, 1, 0, 0, 0, 0, 0},
      {"offset crosses midnight", at(2024y / March / 5, hours{21}), 3.0F, 2024, 3, 6, 6, 0, 0, 0,
       0},
      {"sub-millisecond part dropped", at(2024y / March / 5, milliseconds{7}) + nanoseconds{999999},
       0.0F, 2024, 3, 5, 5, 0, 0, 0, 7},
      {"last instant", at(2106y / February / 7, hms(6, 28, 15, 999)), 0.0F, 2106, 2, 7, 3, 6, 28,
       15, 999},
  };
  for (const CalendarCase& c : cases) {
    SCOPED_TRACE(c.what);
    const DateTime t(c.reading, c.timeZone);
    EXPECT_EQ(t.getYear(), c.year);
    EXPECT_EQ(t.getMonth(), c.month);
    EXPECT_EQ(t.getDay(), c.day);
    EXPECT_EQ(t.getDayOfWeek(), c.dayOfWeek);
    EXPECT_EQ(t.getHour(), c.hour);
    EXPECT_EQ(t.getMinute(), c.minute);
    EXPECT_EQ(t.getSecond(), c.second);
    EXPECT_EQ(t.getMillisecond(), c.millisecond);
  }
}

TEST(DateTimeTest, EpochHasAllCountsZeroButMonths) {
  const DateTime t(DateTime::ClockReading{}, 0.0F);
  EXPECT_EQ(t.getMillisecondsSince1January1970(), 0U);
  EXPECT_EQ(t.getSecondsSince1January1970(), 0U);
  EXPECT_EQ(t.getMinutesSince1January1970(), 0U);
  EXPECT_EQ(t.getHoursSince1January1970(), 0U);
  EXPECT_EQ(t.getDaysSince1January1970(), 0U);
  EXPECT_EQ(t.getYearsSince1January1970(), 0U);
  EXPECT_EQ(t.getThursdayWeeksSince1January1970(), 0U);
  EXPECT_EQ(t.getMonthsSince1January1970(), 1U);
}

TEST(DateTimeTest, OffsetIsSinglePrecisionProductTruncated) {
  const struct {
    float timeZone;
    std::int64_t offset;
  } cases[] = {{3.0F, 10800000},
               {-5.0F, -18000000},
               {5.5F, 19800000},
               {0.0F, 0},
               // 3600000 * 0.1f is 360000.0146... in single precision; truncation gives 360000.
               {0.1F, 360000}};
  const std::uint64_t base = 1709636829042;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeZone);
    const DateTime t(milliseconds{base}, c.timeZone);
    EXPECT_EQ(static_cast<std::int64_t>(t.getMillisecondsSince1January1970()),
              static_cast<std::int64_t>(base) + c.offset);
  }
}

// Inputs beyond the range of the fields have the outcomes the header promises.
TEST(DateTimeTest, OutOfRangeInputsAreClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::uint64_t base = 1709636829042;
  const struct {
    const char* what;
    DateTime::ClockReading reading;
    float timeZone;
    std::uint64_t total;
  } cases[] = {
      {"reading before 1970", -milliseconds{1}, 0.0F, 0},
      {"negative sub-millisecond reading truncates to 0", -nanoseconds{999999}, 0.0F, 0},
      {"offset pulls the epoch before 1970", {}, -3.0F, 0},
      {"far past", -hours{24 * 365 * 100}, 0.0F, 0},
      {"one past the last instant", milliseconds{DateTime::kLastMillisecond + 1}, 0.0F,
       DateTime::kLastMillisecond},
      {"offset pushes past the end", milliseconds{DateTime::kLastMillisecond}, 3.0F,
       DateTime::kLastMillisecond},
      {"largest clock reading", DateTime::ClockReading::max(), 0.0F, DateTime::kLastMillisecond},
      {"smallest clock reading", DateTime::ClockReading::min(), 0.0F, 0},
      {"product above 32 bits", milliseconds{base}, 600.0F, base + 2147483647U},
      {"product below 32 bits", milliseconds{base}, -600.0F, base - 2147483648U},
      {"infinite offset", milliseconds{base}, inf, base + 2147483647U},
      {"negative infinite offset", milliseconds{base}, -inf, base - 2147483648U},
      {"NaN offset", milliseconds{base}, nan, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DateTime t(c.reading, c.timeZone);
    EXPECT_EQ(t.getMillisecondsSince1January1970(), c.total);
  }
  // The clamped ends are whole, valid instants.
  const DateTime last(DateTime::ClockReading::max(), 0.0F);
  EXPECT_EQ(last.get_time(), "06:28:15:999");
  EXPECT_EQ(last.getYear(), 2106U);
  EXPECT_EQ(last.getDay(), 7U);
  const DateTime first(DateTime::ClockReading::min(), 0.0F);
  EXPECT_EQ(first.getYear(), 1970U);
  EXPECT_EQ(first.getDay(), 1U);
}

// Every day of the range against the standard library's calendar.
TEST(DateTimeTest, EveryDayMatchesStandardCalendar) {
  const sys_days first = sys_days{1970y / January / 1};
  const sys_days last = sys_days{2106y / February / 7};
  for (sys_days d = first; d <= last; d += days{1}) {
    const auto dayNumber = static_cast<std::uint32_t>((d - first).count());
    // Vary the time of day so that every hour, minute and second is visited as well.
    const milliseconds timeOfDay{(std::int64_t{dayNumber} * 7919 * 1009) % 86400000};
    const DateTime t(d.time_since_epoch() + timeOfDay, 0.0F);
    const year_month_day ymd{d};
    const hh_mm_ss<milliseconds> clock{timeOfDay};
    // Sunday is 0 in the standard encoding; here Thursday is 0.
    const unsigned expectedDayOfWeek = (weekday{d}.c_encoding() + 3) % 7;
    if (t.getYear() != static_cast<unsigned>(static_cast<int>(ymd.year())) ||
        t.getMonth() != static_cast<unsigned>(ymd.month()) ||
        t.getDay() != static_cast<unsigned>(ymd.day()) || t.getDayOfWeek() != expectedDayOfWeek ||
        t.getHour() != static_cast<unsigned>(clock.hours().count()) ||
        t.getMinute() != static_cast<unsigned>(clock.minutes().count()) ||
        t.getSecond() != static_cast<unsigned>(clock.seconds().count()) ||
        t.getMillisecond() != static_cast<unsigned>(clock.subseconds().count())) {
      FAIL() << "day " << dayNumber << ": got " << t.getYear() << '-' << t.getMonth() << '-'
             << t.getDay() << " weekday " << t.getDayOfWeek() << ' ' << t.get_time();
    }
    ASSERT_EQ(t.getDaysSince1January1970(), dayNumber);
    ASSERT_EQ(t.getMonthsSince1January1970(), 12 * t.getYearsSince1January1970() + t.getMonth());
    ASSERT_EQ(t.getYear(), 1970 + t.getYearsSince1January1970());
    ASSERT_EQ(7 * t.getThursdayWeeksSince1January1970() + t.getDayOfWeek(), dayNumber);
  }
}

std::string streamForm(const DateTime& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

TEST(DateTimeTextTest, TimeTextAndStreamForm) {
  const struct {
    DateTime::ClockReading reading;
    const char* timeText;
    const char* stamp;
  } cases[] = {
      {at(1970y / January / 1), "00:00:00:000", "Thu Jan 1 00:00:00:000 1970\n"},
      {at(2031y / January / 1, milliseconds{5}), "00:00:00:005", "Wed Jan 1 00:00:00:005 2031\n"},
      {at(2024y / December / 31, hms(8, 9, 5, 7)), "08:09:05:007",
       "Tue Dec 31 08:09:05:007 2024\n"},
      {at(2000y / February / 29, hms(23, 59, 59, 999)), "23:59:59:999",
       "Tue Feb 29 23:59:59:999 2000\n"},
      {at(2106y / February / 7, hms(6, 28, 15, 999)), "06:28:15:999",
       "Sun Feb 7 06:28:15:999 2106\n"},
      {at(2024y / March / 5, hms(14, 7, 9, 42)), "14:07:09:042", "Tue Mar 5 14:07:09:042 2024\n"},
      {at(1999y / November / 20, hms(1, 2, 3, 45)), "01:02:03:045",
       "Sat Nov 20 01:02:03:045 1999\n"},
      {at(1999y / November / 20, hms(10, 20, 30, 100)), "10:20:30:100",
       "Sat Nov 20 10:20:30:100 1999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    const DateTime t(c.reading, 0.0F);
    EXPECT_EQ(t.get_time(), c.timeText);
    EXPECT_EQ(streamForm(t), c.stamp);
  }
}

// The ISO 8601 form writes the local fields and the offset as the constructor applied it: in
// whole minutes truncated toward zero, signed, hours unbounded at the clamped extremes. The
// expected local instants were computed apart from the program (Python's datetime).
TEST(DateTimeTextTest, Iso8601AtEveryKindOfOffset) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    milliseconds reading;
    float timeZone;
    const char* iso;
  } cases[] = {
      {milliseconds{1709636829042}, 3.0F, "2024-03-05T14:07:09.042+03:00"},
      {milliseconds{1709636829042}, 0.0F, "2024-03-05T11:07:09.042+00:00"},
      {milliseconds{1709636829042}, 5.75F, "2024-03-05T16:52:09.042+05:45"},
      {milliseconds{1709636829042}, -0.25F, "2024-03-05T10:52:09.042-00:15"},
      {milliseconds{86400000}, -3.5F, "1970-01-01T20:30:00.000-03:30"},
      // Less than a minute west: the offset in whole minutes is 0, written "+00:00".
      {milliseconds{86400000}, -0.00001F, "1970-01-01T23:59:59.964+00:00"},
      // A local total before 1970 is the epoch; the offset stays what was asked.
      {milliseconds{0}, -3.0F, "1970-01-01T00:00:00.000-03:00"},
      // The clamped extremes: 2147483647 ms east is 596 h 31 min, 2147483648 ms west likewise.
      {milliseconds{0}, 1e9F, "1970-01-25T20:31:23.647+596:31"},
      {milliseconds{0}, inf, "1970-01-25T20:31:23.647+596:31"},
      {milliseconds{3000000000}, -1e9F, "1970-01-10T20:48:36.352-596:31"},
      {milliseconds{3000000000}, -inf, "1970-01-10T20:48:36.352-596:31"},
      {milliseconds{0}, std::numeric_limits<float>::quiet_NaN(), "1970-01-01T00:00:00.000+00:00"},
      // The last instant the fields can name.
      {milliseconds{4294967295999}, 14.0F, "2106-02-07T06:28:15.999+14:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    const DateTime t(duration_cast<DateTime::ClockReading>(c.reading), c.timeZone);
    // Room beyond the capacity holds a marker that must stay untouched.
    char text[DateTime::kIso8601Capacity + 1];
    std::fill(std::begin(text), std::end(text), '#');
    char* const end = t.writeIso8601(text, c.timeZone);
    ASSERT_LE(end - text, static_cast<std::ptrdiff_t>(DateTime::kIso8601Capacity));
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)), c.iso);
    EXPECT_EQ(text[DateTime::kIso8601Capacity], '#');
  }
}

TEST(DateTimeTextTest, EveryWeekdayAndMonthName) {
  // 1 to 7 January 1970 run from Thursday to Wednesday.
  const char* const weekdays[] = {"Thu ", "Fri ", "Sat ", "Sun ", "Mon ", "Tue ", "Wed "};
  for (int d = 0; d < 7; ++d) {
    const DateTime t(days{d}, 0.0F);
    EXPECT_EQ(streamForm(t).substr(0, 4), weekdays[d]);
  }
  const char* const months[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
  for (unsigned m = 1; m <= 12; ++m) {
    const DateTime t(at(2031y / month{m} / 15), 0.0F);
    EXPECT_EQ(streamForm(t).substr(4, 4), months[m - 1]);
  }
}

TEST(DateTimeTextTest, CallerStreamSettingsAreKeptAndIgnored) {
  const DateTime t(at(2024y / March / 5, hms(14, 7, 9, 42)), 0.0F);
  std::ostringstream os;
  os << std::hex << std::showpos << std::uppercase << std::left;
  os.fill('#');
  os.precision(2);
  const auto flags = os.flags();
  std::ostream& chained = os << t;
  EXPECT_EQ(&chained, &os);
  EXPECT_EQ(os.str(), "Tue Mar 5 14:07:09:042 2024\n");
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.fill(), '#');
  EXPECT_EQ(os.precision(), 2);
  // The same object inserted twice gives the same line twice.
  os << t;
  EXPECT_EQ(os.str(), "Tue Mar 5 14:07:09:042 2024\nTue Mar 5 14:07:09:042 2024\n");
}

TEST(DateTimeTest, ClockConstructorReadsNow) {
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  const DateTime t(3.0F);
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  const auto local = milliseconds{t.getMillisecondsSince1January1970()} - hours{3};
  EXPECT_LE(before, local);
  EXPECT_LE(local, after);
}

// The instant the ISO 8601 text names, as a count since 1970 UTC: the clock reading itself while
// the local stamp is in range, and the instant of the clamped stamp outside it. Readings come from
// std::chrono's calendar; the offsets are written in whole minutes, and so is the instant.
TEST(DateTimeTest, EpochMillisecondsIsTheInstantTheIsoTextNames) {
  const auto ms = [](DateTime::ClockReading r) { return duration_cast<milliseconds>(r).count(); };
  const DateTime::ClockReading dec2026 = at(2026y / December / 16, hms(13, 5, 59, 123));
  const struct {
    const char* name;
    DateTime::ClockReading reading;
    float timeZone;
    std::int64_t epochMs;
  } cases[] = {
      {"the epoch at +03:00", {}, 3.0F, 0},
      {"a winter day at +03:00", dec2026, 3.0F, ms(dec2026)},
      {"the same at -05:00", dec2026, -5.0F, ms(dec2026)},
      {"half an hour east", dec2026, 5.5F, ms(dec2026)},
      // 1969 UTC is before 1970 local: the stamp is 1970-01-01T00:00:00.000+03:00.
      {"before 1970 local", at(1969y / December / 31, hms(20, 59, 59, 999)), 3.0F, -10800000},
      // -03:00 at the epoch is 1969 local, clamped to 1970-01-01T00:00:00.000-03:00.
      {"a western offset at the epoch", {}, -3.0F, 10800000},
      // 0.01 h is 36 s: the text says +00:00, so its instant is the local total itself.
      {"an offset of less than a minute", {}, 0.01F, 36000},
      {"after the last local instant", at(2200y / January / 1), 0.0F, 4294967295999},
  };
  for (const auto& c : cases) {
    const DateTime t(c.reading, c.timeZone);
    EXPECT_EQ(t.epochMilliseconds(c.timeZone), c.epochMs) << c.name;
  }
}

}  // namespace
