// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_FLEETCAPTURE_H_
#define SENSORNET_CHECK_FLEETCAPTURE_H_

#include <functional>

#include "check/FleetVerifier.h"
#include "check/InputReader.h"

namespace sensornet::check {

// What a capture read to its end gave: the fleet's counts, or the errno of a failed read.
struct FleetCaptureResult {
  FleetSummary summary;
  int readError = 0;  // 0: the input was read to its end
};

// Reads a capture of a fleet line by line (records of `sensornet-feed --format jsonl`, several
// nodes interleaved in any order, as mosquitto_sub prints what it receives) and hands each line
// to a FleetVerifier of `settings`: a line starting {"node": as a notification payload, every
// other line as a record, stamped with the time it was read. A line longer than
// InputReader::kMaxLine is handed on cut there (it differs from any record) and skipped to its
// end; a last line without its newline is handed on as it is (a record cut short is corrupt).
// `tick`, when given, is called every 256 lines with the verifier and `last` false, for progress
// lines, and once more with `last` true when every line has been handed on.
FleetCaptureResult checkFleetCapture(
    InputReader& in, const FleetCheckSettings& settings,
    const std::function<void(FleetVerifier&, bool last)>& tick = {});

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_FLEETCAPTURE_H_
