// SPDX-License-Identifier: MIT
#include "feed/FeedSeries.h"

#include <limits>

namespace sensornet::feed {

// The rate is the growth of the chosen count divided by the time between sample i - 1 and sample
// i. For example, made going from 100 at 1.0 s to 350 at 1.5 s gives 250 / 0.5 = 500 per second.
double FeedSeries::ratePerSecond(std::size_t i, std::uint64_t FeedSample::*field) const {
  if (i == 0) return std::numeric_limits<double>::quiet_NaN();
  const FeedSample& now = samples_[i];
  const FeedSample& before = samples_[i - 1];
  const double seconds = now.seconds - before.seconds;
  // Written as !(seconds > 0) so that a NaN difference also yields NaN, along with zero or
  // negative time.
  if (!(seconds > 0)) return std::numeric_limits<double>::quiet_NaN();
  // Counts only grow; a smaller one would be a fault of the sampling, drawn as 0.
  const std::uint64_t a = before.*field;
  const std::uint64_t b = now.*field;
  return b >= a ? static_cast<double>(b - a) / seconds : 0.0;
}

// `refused` adds up the messages over every refusal reason. `written` stays 0, because nothing
// goes to standard output over MQTT.
FeedSample publisherSample(const MqttPublisher& publisher, double seconds, std::uint64_t made) {
  const MqttPublisher::Counts c = publisher.counts();
  std::uint64_t refused = 0;
  for (const MqttPublisher::Refusal& r : publisher.refusals()) refused += r.messages;
  FeedSample s;
  s.seconds = seconds;
  s.made = made;
  s.handedOver = publisher.handedOver();
  s.acknowledged = c.acknowledged;
  s.inFlight = c.inFlight;
  s.queued = c.queued;
  s.dropped = c.dropped;
  s.refused = refused;
  s.up = c.up;
  s.wanted = c.total;
  return s;
}

}  // namespace sensornet::feed
