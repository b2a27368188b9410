#ifndef SENSORNET_FEED_STOPSIGNAL_H_
#define SENSORNET_FEED_STOPSIGNAL_H_

#include <chrono>

namespace sensornet::feed {

// A stop asked for by SIGINT or SIGTERM, for a feed that must end cleanly (drain what it has sent,
// disconnect) instead of dying at the signal. Until stopOnSignals() is called, the signals keep
// their default action and stopRequested() stays false. Any thread may ask stopRequested().

// How often a wait that must see a stop looks at it: short enough to stop promptly, long enough
// not to spin.
inline constexpr auto kStopPollInterval = std::chrono::milliseconds(20);

// Installs the handlers; each sets a lock-free atomic flag and gives its signal back its default
// action, so that a second SIGINT or SIGTERM ends the process at once.
void stopOnSignals();

// Asks for the same stop as a signal, from the program itself (an error that ends the run).
void requestStop();

// Whether SIGINT or SIGTERM has come since stopOnSignals(), or requestStop() was called.
bool stopRequested();

// Sleeps until `deadline` or until a stop is requested, whichever comes first; a stop is seen
// within kStopPollInterval.
void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_STOPSIGNAL_H_
