// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_REPORTREPLAY_H_
#define SENSORNET_TESTING_REPORTREPLAY_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "src/DateTime.h"
#include "src/Generation.h"
#include "src/Program.h"
#include "src/Report.h"

namespace sensornet::testing {

// Tools for checking captured output against an independent replay of the generator: split the
// output into publications, read back the time stamp of a report, and regenerate data sets from a
// seed to find the generation a publication shows.

// The text that opens every report (Report.h).
inline const std::string& reportStart() {
  static const std::string start(kReportStart);
  return start;
}

// Renders the publication of the first generation of seed 5489, stamped at the epoch, with the
// program's subscription into `buffer`; returns whether the stream stayed good.
inline bool publishSampleInto(std::streambuf& buffer) {
  Notification data;
  std::mt19937 rng(5489);
  data.generate(rng, DateTime::ClockReading{});
  std::ostream out(&buffer);
  writePublication(out, data, kProgramSubscriber, programCriteria());
  return out.good();
}

// Splits output at each report start; every piece is one publication (report and line, if any).
// Text before the first report lands in `prefix`.
inline std::vector<std::string> splitPublications(const std::string& out, std::string* prefix) {
  std::vector<std::string> pieces;
  std::size_t at = out.find(reportStart());
  if (prefix != nullptr) *prefix = out.substr(0, at);
  while (at != std::string::npos) {
    // The second row of asterisks is not a report start: it follows the header, not "\n\n".
    const std::size_t next = out.find(reportStart(), at + reportStart().size());
    pieces.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return pieces;
}

// The clock reading behind the header line's time stamp "Www Mmm d hh:mm:ss:mmm yyyy", local time
// three hours ahead of UTC, computed with the standard library's calendar.
inline std::optional<DateTime::ClockReading> stampReading(const std::string& publication) {
  const std::string marker = "Notification coming from: N1 at: ";
  const std::size_t at = publication.find(marker);
  if (at == std::string::npos) return std::nullopt;
  char monthName[4] = {};
  unsigned day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  int year = 0;
  if (std::sscanf(publication.c_str() + at + marker.size(), "%*3s %3s %u %u:%u:%u:%u %d", monthName,
                  &day, &hour, &minute, &second, &millisecond, &year) != 7) {
    return std::nullopt;
  }
  const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* const found = std::strstr(months, monthName);
  if (found == nullptr) return std::nullopt;
  const auto month = static_cast<unsigned>((found - months) / 3 + 1);
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const milliseconds local = date.time_since_epoch() + hours{hour} + minutes{minute} +
                             seconds{second} + milliseconds{millisecond};
  return duration_cast<DateTime::ClockReading>(local - hours{3});
}

// Regenerates the data sets of one seed and renders them with the program's subscription.
class Replayer {
 public:
  explicit Replayer(std::uint32_t seed) : start_(seed) {}

  // Looks for `publication` among the current generation and the `maxAhead` after it, rendered
  // with the publication's own time stamp. On success that generation becomes the current one, so
  // a sequence of calls accepts only generations in non-decreasing order.
  bool match(const std::string& publication, std::size_t maxAhead) {
    const std::optional<DateTime::ClockReading> reading = stampReading(publication);
    if (!reading) return false;
    std::mt19937 rng = start_;
    for (std::size_t ahead = 0; ahead <= maxAhead; ++ahead) {
      const std::mt19937 before = rng;
      data_.generate(rng, *reading);
      std::ostringstream out;
      writePublication(out, data_, kProgramSubscriber, criteria_);
      if (out.str() == publication) {
        start_ = before;
        index_ += ahead;
        return true;
      }
    }
    return false;
  }

  // 0 for the first generation of the seed.
  std::size_t index() const { return index_; }

 private:
  std::mt19937 start_;  // the engine at the start of the current generation
  std::size_t index_ = 0;
  const Criteria criteria_ = programCriteria();
  Notification data_;
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_REPORTREPLAY_H_
