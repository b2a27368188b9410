// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_PROGRESS_H_
#define SENSORNET_FEED_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sensornet::feed {

// The feed's lines about itself on standard error: while it runs, with `lines` (--progress, or
// when standard error is a terminal), one line a second,
//   "sensornet-feed: progress: 3000 produced, <the output's counts>, 1000.0/s"
// with the rate of the data sets made since the previous line; and at the end of every run, with
// or without them, one summary,
//   "sensornet-feed: 1000 nodes, 60000 data sets in 60.0 s (1000.0/s), <the output's totals>".
// One thread uses it: the feed loop's.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines begin counting from now; without `lines`, only the summary is written.
  explicit Progress(std::uint32_t nodes, bool lines = true);

  // When the next progress line is due; never without lines.
  Clock::time_point nextLine() const { return next_; }

  // Writes the progress line if it is due at `now`, with `made` data sets so far and `counts`
  // (an output's own, may be empty), and sets the next one a second later.
  void tick(Clock::time_point now, std::uint64_t made, const std::string& counts);

  // Writes the summary of `made` data sets up to `now`, followed by `totals`; with a JSON
  // summary (json()) one object instead, {"nodes", "data_sets", "seconds", "rate"} followed by
  // `jsonTotals` (members, each led by a comma). Returns the text summary (without the
  // program's name) either way: a report shows it.
  std::string summary(Clock::time_point now, std::uint64_t made, const std::string& totals,
                      const std::string& jsonTotals = {}) const;

  // Seconds from the start to `now`, as the summary counts them.
  double secondsAt(Clock::time_point now) const;

  // --progress-format jsonl: each progress line is one JSON object,
  //   {"produced": 3000, "rate": 1000.0} followed by the members `jsonCounts` gives (each led by
  //   a comma; none when not set);
  // --json: the summary is one JSON object. On a terminal a text line is rewritten in place
  // (cli::writeProgressLine); a JSON line never is.
  void jsonLines(std::function<std::string()> jsonCounts);
  void json() { jsonSummary_ = true; }

  // From now on tick() is due once a second with or without lines, and calls `observer` (after
  // those observing already) with the seconds since the start and the data sets made so far:
  // the feed's loop wakes for the lines anyway, so what a scrape of --metrics reads and a
  // report's samples cost nothing per data set.
  using Observer = std::function<void(double seconds, std::uint64_t made)>;
  void observe(Observer observer);

 private:
  std::uint32_t nodes_;
  bool lines_;
  bool inPlace_;  // standard error is a terminal
  bool jsonLines_ = false;
  bool jsonSummary_ = false;
  std::function<std::string()> jsonCounts_;
  std::vector<Observer> observers_;
  Clock::time_point start_;
  Clock::time_point next_;
  Clock::time_point last_;      // the time of the previous line, or the start
  std::uint64_t lastMade_ = 0;  // the data sets made by then
};

// "1000.0": `count` per `seconds`, one decimal; "0.0" for no time at all.
std::string ratePerSecond(std::uint64_t count, double seconds);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_PROGRESS_H_
