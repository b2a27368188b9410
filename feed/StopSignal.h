// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_STOPSIGNAL_H_
#define SENSORNET_FEED_STOPSIGNAL_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace sensornet::feed {

// A stop asked for by SIGINT or SIGTERM, for a feed that must end cleanly (finish the data set
// under way, drain what it has sent, disconnect) instead of dying at the signal. Until
// stopOnSignals() is called, the signals keep their default action and stopRequested() stays
// false. Any thread may ask stopRequested().

// How often a wait that must see a stop looks at it: short enough to stop promptly, long enough
// not to spin.
inline constexpr auto kStopPollInterval = std::chrono::milliseconds(20);

// Installs the handlers; each records its signal in a lock-free atomic and gives both signals
// back their default action, so that a second SIGINT or SIGTERM ends the process at once.
void stopOnSignals();

// Asks for the same stop as a signal, from the program itself (an error that ends the run);
// stopSignal() stays none for it.
void requestStop();

// Whether SIGINT or SIGTERM has come since stopOnSignals(), or requestStop() was called.
bool stopRequested();

// The signal that asked for the stop (SIGINT or SIGTERM), none when no signal came.
std::optional<int> stopSignal();

// Sleeps until `deadline` or until a stop is requested, whichever comes first; a stop is seen
// within kStopPollInterval.
void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline);

// Ends a run that a signal stopped: writes "sensornet-feed: stopped by SIGINT after 20 of 100
// data sets; 20 <done>" (without " of 100" when there is no count) to standard error, then ends
// the process by that same signal with its default action, so a shell or a service manager sees
// an interrupted run. `done` names what became of the data sets: "acknowledged", "written".
// REQUIRES: stopSignal() has a value.
[[noreturn]] void endByStopSignal(std::uint64_t made, std::optional<std::uint64_t> count,
                                  std::uint64_t finished, const char* done);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_STOPSIGNAL_H_
