// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_FLEETCOUNT_H_
#define SENSORNET_CHECK_FLEETCOUNT_H_

#include "check/CheckOptions.h"

namespace sensornet::check {

// Counts a fleet's capture (options.file, or standard input) to its end (--keep-going): the
// summary on standard output, as text or one JSON object with --json; a progress line a second on
// standard error, and one at the end of the input, when options.progress or standard error is a
// terminal. Exit 0, or 1 as FleetSummary::exitCode; 2 when the input could not be read.
// REQUIRES: options.keepGoing, !options.live.enabled().
int runFleetCount(const CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_FLEETCOUNT_H_
