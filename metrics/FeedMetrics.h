// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_FEEDMETRICS_H_
#define SENSORNET_METRICS_FEEDMETRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sensornet::metrics {

// The feed's counts at one moment, as its thread reads them once a second (and at the end) from
// the MQTT publisher's snapshot. Only `produced` applies on standard output.
struct FeedSample {
  std::uint64_t produced = 0;            // data sets made
  bool mqtt = false;                     // the rest applies
  std::uint64_t published = 0;           // messages handed to the MQTT clients
  std::uint64_t acknowledged = 0;        // data sets acknowledged (QoS 1, 2) or written (QoS 0)
  std::uint64_t droppedQueueFull = 0;    // data sets dropped from a full queue
  std::uint64_t lostWithConnection = 0;  // QoS 0 messages lost with their connection
  std::map<int, std::uint64_t> refused;  // messages refused by MQTT reason code
  std::uint64_t inFlight = 0;            // messages handed over, not yet acknowledged
  std::uint64_t queued = 0;              // data sets waiting in the queues
  std::uint32_t connectionsUp = 0;
  std::uint32_t connectionsWanted = 0;
  // With a list of several broker addresses, the connections up at each (its name, as
  // MqttSettings::brokerName(i) gives it, and the count), in the list's order; empty with one.
  std::vector<std::pair<std::string, std::uint32_t>> connectionsUpByBroker;
  std::uint64_t connectAttempts = 0;  // CONNECTs started, first ones and retries
  std::uint64_t connectFailures = 0;  // attempts that ended without the broker's acceptance
  std::uint64_t reconnections = 0;    // connections accepted again after being up
};

// The feed's metrics, prefix sensornet_feed_:
//   data_sets_produced_total, messages_published_total, data_sets_acknowledged_total,
//   data_sets_dropped_total{cause="queue_full"}, messages_dropped_total{cause="connection_lost"},
//   messages_refused_total{reason="0x87"} (one sample per reason seen), messages_in_flight,
//   data_sets_queued, connections_up, connections_wanted (the last four gauges),
//   connect_attempts_total, connect_failures_total, reconnections_total, and with a list of
//   several broker addresses broker_connections_up{broker="127.0.0.1:1884"} (a gauge, one sample
//   per address: as many as the user listed, not one per node).
// Threads: update() from the feed's thread, Collect() from the server's.
class FeedMetrics : public prometheus::Collectable {
 public:
  void update(const FeedSample& sample);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable std::mutex mutex_;
  FeedSample sample_;
};

// The families of `s`, in the order above.
std::vector<prometheus::MetricFamily> feedFamilies(const FeedSample& s);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_FEEDMETRICS_H_
