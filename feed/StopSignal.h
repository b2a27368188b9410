#ifndef SENSORNET_FEED_STOPSIGNAL_H_
#define SENSORNET_FEED_STOPSIGNAL_H_

#include <chrono>

namespace sensornet::feed {

// A stop asked for by SIGINT or SIGTERM, for a feed that must end cleanly (drain what it has sent,
// disconnect) instead of dying at the signal. Until stopOnSignals() is called, the signals keep
// their default action and stopRequested() stays false.

// Installs the handlers; each sets an async-signal-safe flag.
void stopOnSignals();

// Whether SIGINT or SIGTERM has come since stopOnSignals().
bool stopRequested();

// Sleeps until `deadline` or until a stop is requested, whichever comes first; a stop is seen
// within 20 ms.
void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_STOPSIGNAL_H_
