// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_FEEDREPLAY_H_
#define SENSORNET_TESTING_FEEDREPLAY_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "src/DateTime.h"
#include "src/Generation.h"
#include "src/Notification.h"
#include "src/Report.h"
#include "src/TextBuffer.h"

namespace sensornet::testing {

// The feed's data sets, rebuilt here without the feed's code: generation i of one std::mt19937
// seeded S, stamped as --clock virtual defines it.

// seed * 1000 + i * step milliseconds since 1970, step = the period, or 1000 for period 0.
inline DateTime::ClockReading virtualStamp(std::uint32_t seed, std::uint64_t i,
                                           std::uint32_t periodMs) {
  const std::int64_t step = periodMs == 0 ? 1000 : periodMs;
  return std::chrono::milliseconds(std::int64_t{seed} * 1000 + static_cast<std::int64_t>(i) * step);
}

// The local stamp of a clock reading in ISO 8601, "+03:00", from std::chrono's calendar.
inline std::string isoStamp(DateTime::ClockReading reading) {
  using namespace std::chrono;
  const sys_time<milliseconds> local{floor<milliseconds>(reading) + hours{3}};
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{local - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+03:00",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// What the core's own publication writes for data sets 0 to count - 1 of `seed` on the virtual
// clock, through the core's publication writer with `subscriber` and `criteria`.
inline std::string replayText(std::uint32_t seed, std::uint64_t count, std::uint32_t periodMs,
                              const std::string& subscriber,
                              const std::array<std::string, 3>& criteria) {
  Notification data;
  std::mt19937 rng(seed);
  std::string all;
  for (std::uint64_t i = 0; i < count; ++i) {
    data.generate(rng, virtualStamp(seed, i, periodMs));
    TextBuffer buffer;
    std::ostream out(&buffer);
    writePublication(out, data, subscriber, criteria);
    all += buffer.view();
  }
  return all;
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_FEEDREPLAY_H_
