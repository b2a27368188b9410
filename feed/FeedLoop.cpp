// SPDX-License-Identifier: MIT
#include "FeedLoop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include "Generation.h"
#include "Matching.h"
#include "Notification.h"
#include "StopSignal.h"

namespace sensornet::feed {

DateTime::ClockReading virtualReading(std::uint32_t seed, std::uint64_t index,
                                      std::uint32_t periodMs) {
  return virtualClockReading(seed, index, periodMs);
}

std::uint64_t runFeed(const FeedOptions& options, std::uint32_t seed, FeedOutput& output) {
  Notification data;
  std::mt19937 rng(seed);
  const auto period = std::chrono::milliseconds(options.periodMs);
  output.start();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  for (; !options.count || i < *options.count; ++i) {
    if (i > 0 && options.periodMs > 0)
      sleepUntilOrStopped(start + period * static_cast<std::int64_t>(i));
    if (stopRequested()) break;
    if (options.clock == Clock::kVirtual) {
      data.generate(rng, virtualReading(seed, i, options.periodMs));
    } else {
      data.generate(rng);
    }
    const std::optional<Match> match = findMatch(options.criteria, data);
    output.dataSet(i, data, match);
  }
  return i;
}

}  // namespace sensornet::feed
