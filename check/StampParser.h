// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_STAMPPARSER_H_
#define SENSORNET_CHECK_STAMPPARSER_H_

#include <string_view>

#include "src/DateTime.h"

namespace sensornet::check {

// The result of reading a report's time stamp: the clock reading it names, or why it names none.
struct StampReading {
  bool ok = false;
  DateTime::ClockReading reading{};
  std::string_view reason;  // empty when ok; a static text otherwise
};

// Reads the stream form of a time stamp, "Www Mmm d hh:mm:ss:mmm yyyy" without its newline,
// strictly as DateTime writes it: an English weekday and month abbreviation, the day without a
// leading zero, two-digit hour, minute and second, three-digit millisecond, the year without a
// leading zero, single spaces. The date must exist, its weekday must be the one given, and the
// instant must lie within what a DateTime can name (1970 to 7 February 2106 06:28:15.999 local).
// The reading is the local instant, computed with the standard library's calendar, minus the
// offset of Notification::kTimeZoneHours, applied as DateTime applies it.
StampReading parseStamp(std::string_view text);

// Reads the ISO 8601 form of a time stamp, "yyyy-mm-ddThh:mm:ss.mmm+hh:mm", as
// DateTime::writeIso8601 writes it: fixed widths, a date that exists, the same range as above.
// The offset is read for its form only; the reading is the local instant minus the offset of
// Notification::kTimeZoneHours, so a record with another offset differs from its rendering.
StampReading parseIso8601Stamp(std::string_view text);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_STAMPPARSER_H_
