// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDLOOP_H_
#define SENSORNET_FEED_FEEDLOOP_H_

#include <cstdint>

#include "DateTime.h"
#include "FeedOptions.h"
#include "FeedOutput.h"

namespace sensornet::feed {

// The clock reading of data set `index` under --clock virtual: virtualClockReading of the core.
DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index,
                                      std::uint32_t periodMs);

// Runs the feed: one std::mt19937 seeded `seed`, and for each data set i from 0 (to
// options.count, or without end) one generation continuing the engine, stamped by
// options.clock, then the matching of options.criteria, then output.dataSet(i, ...). With a
// period, data set i starts at start + i * period on the steady clock (sleep_until), so a late
// data set does not shift the later ones; data set 0 starts at once, and there is no pause after
// the last. Calls output.start() first. The record is reused, so the steady state allocates
// nothing here. A stop requested by SIGINT or SIGTERM once stopOnSignals() is in force, or by
// requestStop(), wakes the pause and ends the loop before the next data set; the data set under
// way is finished first. Returns the number of data sets handed to `output`.
// REQUIRES: options.seed is ignored; `seed` is the one to use (options.seed or clockSeed()).
std::uint64_t runFeed(const FeedOptions& options, std::uint32_t seed, FeedOutput& output);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDLOOP_H_
