// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDREPORT_H_
#define SENSORNET_FEED_FEEDREPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "feed/FeedOptions.h"
#include "feed/FeedSeries.h"
#include "report/ReportFile.h"

namespace sensornet::feed {

// How a run ended, as its summary line and its status say it.
struct FeedRunEnd {
  int status = 0;
  std::string summary;  // Progress::summary's line
  // The run's error lines without "sensornet-feed: ", and "stopped by SIGINT" when a signal did.
  std::vector<std::string> errors;
  std::uint64_t made = 0;
  double seconds = 0;           // as the summary counts them
  std::uint64_t delivered = 0;  // acknowledged, sent (QoS 0) or written (standard output)
  std::uint64_t dropped = 0;
  std::uint64_t refused = 0;
};

// The feed's report (--report) as one self-contained HTML document (report::HtmlDocument): the
// verdict (ok when the status is 0 and no error line, "stopped by SIGINT" one too, was given; then
// the summary line and the error lines), the figures of
// the summary line under their keys (data-figure="nodes", "data_sets", "seconds", "rate",
// "acknowledged" | "sent" | "written", "dropped", "refused"; each the text the summary line shows,
// so they compare equal), the run's settings, and charts of the series: data sets produced,
// messages published and data sets acknowledged per second; in flight and queued; connections up
// and wanted; dropped and refused so far (the last three over MQTT only; standard output draws
// produced and written per second).
std::string feedReportHtml(const FeedOptions& options, std::uint32_t seed, const FeedSeries& series,
                           const FeedRunEnd& end);

// Writes the report of a run that ends with `status` into `file` (made before the run), the
// stop signal, if any, named among its errors. Returns `status`, or 1 when the report could not
// be written ("sensornet-feed: error: cannot write the report FILE: <reason>" said): a report
// asked for and not written fails the run.
int commitFeedReport(report::ReportFile& file, const FeedOptions& options, std::uint32_t seed,
                     const FeedSeries& series, FeedRunEnd end, int status);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDREPORT_H_
