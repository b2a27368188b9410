// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_H_
#define SENSORNET_REPORT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>

#include "src/FlushPointWriter.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/Subscription.h"

namespace sensornet {

// The shape of every report: the header between two rows of asterisks, six tables of 100
// samples, the GPS lines.
inline constexpr std::size_t kReportStars = 80;
// The text that opens every report: two empty lines and a row of kReportStars asterisks. The
// row of asterisks after the header is no report start: "\n\n" does not come before it.
inline constexpr std::size_t kReportStartSize = 2 + kReportStars + 1;
inline constexpr std::array<char, kReportStartSize> kReportStartText = [] {
  std::array<char, kReportStartSize> text{};
  text.fill('*');
  text.front() = '\n';
  text[1] = '\n';
  text.back() = '\n';
  return text;
}();
inline constexpr std::string_view kReportStart(kReportStartText.data(), kReportStartSize);
// Newlines in a report: 5 for the header, 6 tables of 100 samples on two lines each plus the 3
// empty lines after each (6 * 203), 4 for the GPS block.
inline constexpr std::size_t kReportLines = 5 + 6 * 203 + 4;
// Flush points in a report: the header's end, each table's 100 header lines (and for the three
// single tables their 100 value lines too) plus its end, "GPS Data:" and the two GPS lines.
inline constexpr std::size_t kReportFlushPoints = 1 + 3 * (100 + 1) + 3 * (200 + 1) + 3;

// Writes the report of `n`: its header with node name and time stamp, the six sample tables and
// the two GPS lines, with a flush at each of its flush points.
// REQUIRES: `n` holds a complete generation that no thread changes meanwhile (its lock held, or a
// record only the caller generates into).
void writeReport(const Notification& n, FlushPointWriter& w);

// A whole publication of `data` to `out`: the report, then the publication line of `match` (none
// when it is empty), with a flush at every flush point, as the program prints it.
// REQUIRES: as for writeReport; `match` is findMatch(criteria, data).
void writePublication(std::ostream& out, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match);

// The same with the match found here: the publication of `data` for `subscriber` and `criteria`.
// It takes no lock and needs no node, so code that renders a data set of its own (a replay, the
// checker, a benchmark) calls it directly. REQUIRES: as for writeReport.
void writePublication(std::ostream& out, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria);

// The publication of `data` for the subscriber ID and the criteria of `subscription`: what a
// node's publish prints, holding the lock of `data`. A default-built subscription ("xxxx" in
// every slot) gives the report alone. REQUIRES: as for writeReport.
void writePublication(std::ostream& out, const Notification& data,
                      const Subscription& subscription);

}  // namespace sensornet

#endif  // SENSORNET_REPORT_H_
