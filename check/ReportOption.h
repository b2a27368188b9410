// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_REPORTOPTION_H_
#define SENSORNET_CHECK_REPORTOPTION_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/CheckOptions.h"
#include "check/FleetVerifier.h"
#include "report/ReportFile.h"

namespace sensornet::check {

// --report FILE of a fleet check (live, --keep-going, --merge): the file is made before the run,
// so that a path that cannot be written ends it at once, and written at its end with the report
// of what the summary holds (check/CheckReport.h), whole or not at all.
class ReportOption {
 public:
  // Makes the report's temporary file when options.report is given. False when it cannot be
  // made: "sensornet-check: error: cannot write the report FILE: <reason>" was written.
  bool open(const CheckOptions& options);

  // Writes the report of `summary` (its series) under the run's settings and exit `status`, when
  // one was opened. Returns `status`, or 2 when the report could not be written (the error line
  // written on standard error).
  int commit(const FleetSummary& summary, const CheckOptions& options, int status);

 private:
  std::optional<report::ReportFile> file_;
};

// The settings a report shows, as the command line gave them: what was checked (the broker and
// topics, the capture or the merged files), the fleet, the clock, the thresholds and the exit
// status.
std::vector<std::pair<std::string, std::string>> reportSettings(const FleetSummary& summary,
                                                                const CheckOptions& options,
                                                                int status);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_REPORTOPTION_H_
