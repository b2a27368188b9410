// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FORMATTEDFEED_H_
#define SENSORNET_FEED_FORMATTEDFEED_H_

#include <cstdint>

#include "feed/FeedOptions.h"
#include "feed/Progress.h"

namespace sensornet::feed {

// Runs the feed to standard output in options.format until --count data sets are out (exit 0),
// or for ever. A failing standard output ends the program with status 1 (see FormattedOutput); a
// closed pipe ends it by SIGPIPE. SIGINT, SIGTERM and SIGHUP end the run after the data set under
// way (through a SignalStop of its own): the summary, then one line "stopped by SIGINT after 20
// of 100 data sets; 20 written", and the end by that same signal (endByStopSignal). The summary
// ends every run on `progress`, with its lines a second before it if it was made with them.
// REQUIRES: !options.mqtt.enabled(), options checked by parseCommandLine; no SignalStop.
int runFormattedFeed(const FeedOptions& options, std::uint32_t seed, Progress& progress);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FORMATTEDFEED_H_
