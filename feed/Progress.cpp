// SPDX-License-Identifier: MIT
#include "feed/Progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "cli/Program.h"
#include "feed/Diagnostic.h"

namespace sensornet::feed {

std::string ratePerSecond(std::uint64_t count, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f",
                seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  return text;
}

// Without lines, next_ starts at the far end of time, so tick() never fires until observe() sets a
// real due time; inPlace_ checks file descriptor 2, standard error.
Progress::Progress(std::uint32_t nodes, bool lines)
    : nodes_(nodes),
      lines_(lines),
      inPlace_(::isatty(2) == 1),
      start_(Clock::now()),
      next_(lines ? start_ + std::chrono::seconds(1) : Clock::time_point::max()),
      last_(start_) {}

void Progress::tick(Clock::time_point now, std::uint64_t made, const std::string& counts) {
  if (now < next_) return;
  for (const Observer& observer : observers_) observer(secondsAt(now), made);
  if (lines_) {
    // The rate covers only the span since the previous line: 3000 made, 2000 at the last line, 1.0
    // s apart gives "1000.0".
    const double seconds = std::chrono::duration<double>(now - last_).count();
    const std::string rate = ratePerSecond(made - lastMade_, seconds);
    if (jsonLines_) {
      std::string line = "{\"produced\": " + std::to_string(made) + ", \"rate\": " + rate;
      // jsonCounts_ returns members each led by a comma, so they go straight before the closing
      // brace.
      if (jsonCounts_) line += jsonCounts_();
      cli::writeProgressLine(line + "}", false);
    } else {
      std::string line =
          std::string(kProgram) + ": progress: " + std::to_string(made) + " produced";
      if (!counts.empty()) line += ", " + counts;
      // Only a text line on a terminal is rewritten in place.
      cli::writeProgressLine(line + ", " + rate + "/s", inPlace_);
    }
  }
  // These update even without lines, so the next line's rate never spans time an earlier tick
  // already covered.
  last_ = now;
  lastMade_ = made;
  // The next line a whole second after this one's due time, so the lines keep to the second
  // instead of drifting by the time each took; after a long pause, a second from now.
  next_ += std::chrono::seconds(1);
  // Due at 5.0 s and ticked at 5.2 s, the next is 6.0 s; after a pause, ticked at 7.5 s, 6.0 s has
  // passed, so it becomes 8.5 s.
  if (next_ <= now) next_ = now + std::chrono::seconds(1);
}

void Progress::observe(Observer observer) {
  observers_.push_back(std::move(observer));
  // Lines off means next_ was never set, so the first observer starts the once-a-second ticks.
  if (next_ == Clock::time_point::max()) next_ = Clock::now() + std::chrono::seconds(1);
}

double Progress::secondsAt(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count();
}

void Progress::jsonLines(std::function<std::string()> jsonCounts) {
  jsonLines_ = true;
  jsonCounts_ = std::move(jsonCounts);
}

std::string Progress::summary(Clock::time_point now, std::uint64_t made, const std::string& totals,
                              const std::string& jsonTotals) const {
  const double seconds = secondsAt(now);
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  std::string line = std::to_string(nodes_) + (nodes_ == 1 ? " node, " : " nodes, ") +
                     std::to_string(made) + " data sets in " + elapsed + " s (" +
                     ratePerSecond(made, seconds) + "/s)";
  if (!totals.empty()) line += ", " + totals;
  if (jsonSummary_) {
    // A line of its own on standard error, as the text summary (cli::writeDiagnostic ends an
    // open progress line first).
    cli::writeProgressLine("{\"nodes\": " + std::to_string(nodes_) + ", \"data_sets\": " +
                               std::to_string(made) + ", \"seconds\": " + elapsed +
                               ", \"rate\": " + ratePerSecond(made, seconds) + jsonTotals + "}",
                           false);
  } else {
    writeDiagnostic(line);
  }
  // The text line is returned even when JSON was written, without the program's name.
  return line;
}

}  // namespace sensornet::feed
