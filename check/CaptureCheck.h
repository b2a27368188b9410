// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CAPTURECHECK_H_
#define SENSORNET_CHECK_CAPTURECHECK_H_

#include "check/CheckOptions.h"

namespace sensornet::check {

// Checks one stream's capture (options.file, or standard input) in options.format up to its
// first difference and prints one line: the summary (exit 0) or the first difference (exit 1) on
// standard output; a capture no seed gives, or no memory to check it, on standard error (exit 1);
// an unreadable input on standard error (exit 2).
// REQUIRES: !options.keepGoing, !options.live.enabled().
int runCaptureCheck(const CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CAPTURECHECK_H_
