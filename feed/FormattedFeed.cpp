// SPDX-License-Identifier: MIT
#include "feed/FormattedFeed.h"

#include <chrono>
#include <optional>
#include <string>

#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/FeedReport.h"
#include "feed/FeedSeries.h"
#include "feed/FormattedOutput.h"
#include "feed/StopSignal.h"
#include "report/ReportFile.h"

namespace sensornet::feed {

int runFormattedFeed(const FeedOptions& options, std::uint32_t seed, Progress& progress) {
  // --report: made before the run, so that a path that cannot be written fails at once.
  std::optional<report::ReportFile> reportFile;
  if (!options.reportPath.empty()) {
    std::string error;
    reportFile = report::ReportFile::open(options.reportPath, error);
    if (!reportFile) {
      writeDiagnostic("error: " + error);
      return 1;
    }
  }
  FeedSeries series;
  if (reportFile)
    progress.setSampler([&series](double seconds, std::uint64_t made) {
      FeedSample s;
      s.seconds = seconds;
      s.made = made;
      s.written = made;  // each data set is written before the next is made
      series.add(s);
    });
  SignalStop signals;
  FormattedOutput output(1, options.format, options.subscriber, options.criteria,
                         options.csvLineEnd);
  const std::uint64_t made =
      runFeed(options, seed, output, &progress, signals.stopSource().get_token());
  const auto now = std::chrono::steady_clock::now();
  const std::string summary = progress.summary(now, made, std::to_string(made) + " written");
  int status = 0;
  if (reportFile) {
    FeedRunEnd end;
    end.summary = summary;
    end.made = made;
    end.delivered = made;
    end.seconds = progress.secondsAt(now);
    series.add({end.seconds, made, made, 0, 0, 0, 0, 0, 0, 0, 0});
    if (stopSignal()) end.errors.push_back("stopped by " + stopSignalName(*stopSignal()));
    std::string error;
    if (!reportFile->commit(feedReportHtml(options, seed, series, end), error)) {
      writeDiagnostic("error: " + error);
      status = 1;
    }
  }
  if (stopSignal()) endByStopSignal(made, fleetCount(options), made, "written");
  return status;
}

}  // namespace sensornet::feed
