// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDLOOP_H_
#define SENSORNET_FEED_FEEDLOOP_H_

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "feed/FeedOptions.h"
#include "feed/FeedOutput.h"
#include "feed/Progress.h"
#include "src/DateTime.h"

namespace sensornet::feed {

// The clock reading of data set `index` under --clock virtual: virtualClockReading of the core.
DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index,
                                      std::uint32_t periodMs);

// The same for a node of a fleet (the core's virtualClockReading with a step and an offset in
// microseconds).
// REQUIRES: stepUs > 0.
DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index, std::uint64_t stepUs,
                                      std::uint64_t offsetUs);

// The data sets of the whole fleet: options.count per node times the nodes, held at 2^64 - 1;
// none without a count.
std::optional<std::uint64_t> fleetCount(const FeedOptions& options);

// Runs the feed of nodes options.firstNode to options.lastNode: node j has its own Mt19937
// seeded fleet::nodeSeed(seed, j) when its first data set is due, and for each data set i from 0
// (to options.count per node, or without end) each node in turn makes one generation continuing
// its engine, stamped by options.clock (virtualReading of the fleet's `seed` with the step and
// node j's offset: the nodes share one time line, and the fleet's seed is the record's seed -
// (j - 1)), then the matching of options.criteria, then output.dataSet({j, its seed, i}, ...).
// With a period (nodePeriodUs), node j's data set i starts at start + i * period +
// fleet::nodeOffsetUs(j) (over the whole fleet's range, fleetRange, under --shard too) on the
// steady clock, so a late data set does not shift the later ones; the first starts at once, and
// there is no pause after the last. None starts before it is due; data sets due within 1 ms of the
// one a pause waits for follow it without a pause of their own, so one may start up to 1 ms late.
// Calls output.start() first. The record is shared by every node and reused, so the steady state
// allocates nothing here. A request on `stop` (a signal through SignalStop, or the output's own
// failure) wakes the pause at once and ends the loop before the next data set; the data set under
// way is finished first, and a node not yet due is never seeded, so a stop is answered within one
// data set in every round. Returns the number of data sets handed to `output`, over all nodes.
// With options.recordTemplate each node keeps its template's state instead, started from the same
// seed when its first data set is due, and each data set is that template's record of {j, i,
// templates::instantMs of the same clock reading}, handed to output.templateRecord() in place of
// the generation, the matching and dataSet().
// REQUIRES: options.seed is ignored; `seed` is the one to use (options.seed or clockSeed()).
// With `progress`, its lines are written when due, during the pauses too (see Progress).
std::uint64_t runFeed(const FeedOptions& options, std::uint32_t seed, FeedOutput& output,
                      Progress* progress = nullptr, const std::stop_token& stop = {});

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDLOOP_H_
