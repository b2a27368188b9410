// SPDX-License-Identifier: MIT
#include "feed/FeedLoop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "cli/StopSignals.h"
#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/Matching.h"
#include "src/Mt19937.h"
#include "src/Notification.h"
#include "templates/RecordTemplate.h"

namespace sensornet::feed {
namespace {

// Data sets due this close together share one wake-up of the feed's thread. A paced data set
// costs up to twice its making in CPU when the thread sleeps before each one (1,000 nodes at
// --rate 1000 in JSON Lines to /dev/null: 95 to 100 us a data set against 55 us at --period 0,
// the caches other processes took over meanwhile); at 1 ms, 1,000 data sets a second cost 500
// wake-ups, and none is more than 1 ms late.
constexpr auto kShareWake = std::chrono::milliseconds(1);

}  // namespace

DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index,
                                      std::uint32_t periodMs) {
  return virtualClockReading(seed, index, periodMs);
}

DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index, std::uint64_t stepUs,
                                      std::uint64_t offsetUs) {
  return virtualClockReading(seed, index, stepUs, offsetUs);
}

std::optional<std::uint64_t> fleetCount(const FeedOptions& options) {
  if (!options.count) return std::nullopt;
  const std::uint64_t nodes = nodeCount(options);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *options.count > kMax / nodes ? kMax : *options.count * nodes;
}

std::uint64_t runFeed(const FeedOptions& options, std::uint32_t seed, FeedOutput& output,
                      Progress* progress, const std::stop_token& stop) {
  const std::uint32_t first = options.firstNode;
  const std::uint32_t nodes = nodeCount(options);
  // Each node's engine is seeded when its first data set is due, in round 0 and in node order,
  // not all before the first data set: seeding one takes about 3 us and touches 2,504 fresh bytes,
  // so a million of them at the start took 3 to 9 CPU seconds, deaf to the stop. The reserve only
  // maps the memory; a page becomes resident when its engines are seeded.
  std::vector<Mt19937> engines;
  // With --template each node keeps its template's state instead, its engine inside.
  const templates::RecordTemplate* const shape =
      options.recordTemplate ? &*options.recordTemplate : nullptr;
  std::vector<templates::TemplateState> states;
  if (shape == nullptr) {
    engines.reserve(nodes);
  } else {
    states.reserve(nodes);
  }
  std::string rendered;
  const std::uint64_t periodUs = nodePeriodUs(options);
  // The offsets are the whole fleet's, so that a shard sends and stamps as the fleet would.
  const fleet::NodeRange spread = fleetRange(options);
  const std::uint32_t spreadNodes = spread.last - spread.first + 1;
  const std::uint64_t stepUs = periodUs == 0 ? 1000000 : periodUs;
  const auto period = std::chrono::microseconds(periodUs);
  Notification data;
  output.start();
  const auto start = std::chrono::steady_clock::now();
  const auto dueAt = [&](std::uint64_t i, std::uint32_t k) {
    return start + period * static_cast<std::int64_t>(i) +
           std::chrono::microseconds(
               fleet::nodeOffsetUs(first + k, spread.first, spreadNodes, periodUs));
  };
  // The data sets due by this instant are made without a pause (see kShareWake).
  auto covered = start;
  std::uint64_t made = 0;
  for (std::uint64_t i = 0; !options.count || i < *options.count; ++i) {
    for (std::uint32_t k = 0; k < nodes; ++k) {
      const std::uint32_t node = first + k;
      const std::uint64_t offsetUs = fleet::nodeOffsetUs(node, spread.first, spreadNodes, periodUs);
      if (made > 0 && periodUs > 0) {
        const auto due =
            start + period * static_cast<std::int64_t>(i) + std::chrono::microseconds(offsetUs);
        if (due > covered) {
          // The next data set due within kShareWake of this one shares its wake-up: the pause
          // ends kShareWake after this one is due, and every data set due by then follows
          // without one. A data set is never made early, and at most kShareWake late.
          auto wake = due;
          const bool lastOfRound = k + 1 == nodes;
          if (!(lastOfRound && options.count && i + 1 == *options.count) &&
              (lastOfRound ? dueAt(i + 1, 0) : dueAt(i, k + 1)) <= due + kShareWake)
            wake = due + kShareWake;
          // A pause longer than a second still gives its progress lines on time.
          while (progress != nullptr && progress->nextLine() < wake && !stop.stop_requested()) {
            cli::sleepUntilOrStopped(progress->nextLine(), stop);
            progress->tick(std::chrono::steady_clock::now(), made, output.progressCounts());
          }
          cli::sleepUntilOrStopped(wake, stop);
          covered = wake;
        }
      }
      if (stop.stop_requested()) return made;
      const std::uint32_t ownSeed = fleet::nodeSeed(seed, node);
      if (shape != nullptr) {
        // The second path, beside the built-in one rather than through it: the same schedule and
        // clock readings, one record rendered from the node's own state.
        if (i == 0) states.push_back(shape->start(ownSeed));
        const DateTime::ClockReading reading =
            options.clock == fleet::Clock::kVirtual
                ? virtualReading(seed, i, stepUs, offsetUs)
                : std::chrono::system_clock::now().time_since_epoch();
        shape->render(rendered, states[k], {node, i, templates::instantMs(reading)});
        output.templateRecord(DataSetId{node, ownSeed, i}, rendered);
      } else {
        if (i == 0) engines.emplace_back(ownSeed);
        if (options.clock == fleet::Clock::kVirtual) {
          data.generate(engines[k], virtualReading(seed, i, stepUs, offsetUs));
        } else {
          data.generate(engines[k]);
        }
        const std::optional<Match> match = findMatch(options.criteria, data);
        output.dataSet(DataSetId{node, ownSeed, i}, data, match);
      }
      ++made;
      if (progress != nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= progress->nextLine()) progress->tick(now, made, output.progressCounts());
      }
    }
  }
  return made;
}

}  // namespace sensornet::feed
