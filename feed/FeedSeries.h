// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDSERIES_H_
#define SENSORNET_FEED_FEEDSERIES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "feed/MqttPublisher.h"

namespace sensornet::feed {

// What the feed had done at one instant of its run, as its progress line counts it; the MQTT
// counts are 0 on standard output.
struct FeedSample {
  double seconds = 0;              // since the start
  std::uint64_t made = 0;          // data sets produced
  std::uint64_t written = 0;       // on standard output: data sets written
  std::uint64_t handedOver = 0;    // MQTT: messages handed to the clients (published)
  std::uint64_t acknowledged = 0;  // MQTT: data sets acknowledged (QoS 0: written out)
  std::uint64_t inFlight = 0;      // MQTT: messages not yet acknowledged
  std::uint64_t queued = 0;        // MQTT: data sets waiting in the queues
  std::uint64_t dropped = 0;
  std::uint64_t refused = 0;  // messages the broker refused, over every reason
  std::uint32_t up = 0;       // connections up
  std::uint32_t wanted = 0;   // connections of --connections
};

// The feed's samples of a run, one a second (from the feed loop's progress tick) and one at the
// end, in the order taken; a report draws them. An hour is 3,600 samples of 88 bytes.
class FeedSeries {
 public:
  void add(const FeedSample& sample) { samples_.push_back(sample); }
  const std::vector<FeedSample>& samples() const { return samples_; }

  // Per second between a sample and the one before it, of the count `field` picks; NaN for the
  // first sample (the start) and where no time passed.
  // REQUIRES: i < samples().size().
  double ratePerSecond(std::size_t i, std::uint64_t FeedSample::*field) const;

 private:
  std::vector<FeedSample> samples_;
};

// The publisher's counts now (its snapshot of the last round: no lock on the loop's own state),
// `seconds` and `made` as the feed loop gives them.
FeedSample publisherSample(const MqttPublisher& publisher, double seconds, std::uint64_t made);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDSERIES_H_
