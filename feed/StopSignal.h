// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_STOPSIGNAL_H_
#define SENSORNET_FEED_STOPSIGNAL_H_

#include <cstdint>
#include <optional>

#include "cli/StopSignals.h"

namespace sensornet::feed {

// The stop on SIGINT, SIGTERM and SIGHUP is the programs' one design (cli/StopSignals.h); the
// feed's runs name it from here.
using cli::secondStopSignal;
using cli::SignalStop;
using cli::sleepUntilOrStopped;
using cli::stopSignal;
using cli::stopSignalName;

// Ends a run that a signal stopped: writes "sensornet-feed: stopped by SIGINT after 20 of 100
// data sets; 20 <done>" (without " of 100" when there is no count) to standard error, then ends
// the process by that same signal with its default action (cli::endBySignal), so a shell or a
// service manager sees an interrupted run. `done` names what became of the data sets:
// "acknowledged", "written". REQUIRES: stopSignal() has a value.
[[noreturn]] void endByStopSignal(std::uint64_t made, std::optional<std::uint64_t> count,
                                  std::uint64_t finished, const char* done);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_STOPSIGNAL_H_
