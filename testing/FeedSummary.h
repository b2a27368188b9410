// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_FEEDSUMMARY_H_
#define SENSORNET_TESTING_FEEDSUMMARY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sensornet::testing {

// The feed's standard error taken apart at its summary line,
//   "sensornet-feed: 3 nodes, 12 data sets in 0.4 s (30.0/s), 12 written"
// for tests that know every other line of it.
struct FeedSummary {
  bool found = false;  // exactly one line had the summary's shape
  std::string before;  // the lines before it, each with its newline
  // The summary without the program's name, its time and its rate, which vary from run to run:
  // "3 nodes, 12 data sets, 12 written".
  std::string summary;
  std::string after;  // the lines after it, each with its newline
};

namespace feed_summary_detail {

// Whether `text` is digits, a point and one digit.
inline bool isTenths(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == 0 || point == std::string_view::npos || point + 2 != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

// The summary of `line` (without its newline) as FeedSummary::summary has it; empty if it is none.
inline std::string summaryOf(std::string_view line) {
  constexpr std::string_view kProgram = "sensornet-feed: ";
  constexpr std::string_view kIn = " data sets in ";
  if (!line.starts_with(kProgram)) return "";
  line.remove_prefix(kProgram.size());
  const std::size_t in = line.find(kIn);
  const std::size_t nodes = line.find(" node");
  if (in == std::string_view::npos || nodes == std::string_view::npos || nodes > in) return "";
  const std::size_t seconds = line.find(" s (", in);
  const std::size_t rate = line.find("/s)", in);
  if (seconds == std::string_view::npos || rate == std::string_view::npos) return "";
  if (!isTenths(line.substr(in + kIn.size(), seconds - in - kIn.size())) ||
      !isTenths(line.substr(seconds + 4, rate - seconds - 4)))
    return "";
  return std::string(line.substr(0, in)) + " data sets" + std::string(line.substr(rate + 3));
}

}  // namespace feed_summary_detail

inline FeedSummary splitFeedSummary(const std::string& err) {
  FeedSummary split;
  std::size_t at = 0;
  int summaries = 0;
  while (at < err.size()) {
    const std::size_t nl = err.find('\n', at);
    const std::size_t end = nl == std::string::npos ? err.size() : nl + 1;
    const std::string line = err.substr(at, end - at);
    const std::string summary = feed_summary_detail::summaryOf(
        std::string_view(line).substr(0, line.size() - (line.ends_with('\n') ? 1 : 0)));
    if (!summary.empty()) {
      ++summaries;
      split.summary = summary;
    } else {
      (summaries == 0 ? split.before : split.after) += line;
    }
    at = end;
  }
  split.found = summaries == 1;
  return split;
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_FEEDSUMMARY_H_
