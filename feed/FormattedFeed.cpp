// SPDX-License-Identifier: MIT
#include "feed/FormattedFeed.h"

#include <chrono>
#include <string>

#include "feed/FeedLoop.h"
#include "feed/FormattedOutput.h"
#include "feed/StopSignal.h"

namespace sensornet::feed {

int runFormattedFeed(const FeedOptions& options, std::uint32_t seed, Progress& progress) {
  SignalStop signals;
  FormattedOutput output(1, options.format, options.subscriber, options.criteria,
                         options.csvLineEnd);
  const std::uint64_t made =
      runFeed(options, seed, output, &progress, signals.stopSource().get_token());
  progress.summary(std::chrono::steady_clock::now(), made, std::to_string(made) + " written");
  if (stopSignal()) endByStopSignal(made, fleetCount(options), made, "written");
  return 0;
}

}  // namespace sensornet::feed
