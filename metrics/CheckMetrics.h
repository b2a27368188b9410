// SPDX-License-Identifier: MIT
#ifndef SENSORNET_METRICS_CHECKMETRICS_H_
#define SENSORNET_METRICS_CHECKMETRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "check/FleetVerifier.h"
#include "check/LatencyHistogram.h"

namespace sensornet::metrics {

// The checker's counts at one moment: a progress snapshot while it runs, the summary at the end.
struct CheckSample {
  std::uint64_t received = 0, verified = 0, missing = 0, duplicates = 0, outOfOrder = 0;
  std::uint64_t corrupt = 0;  // records and notifications
  std::uint64_t retained = 0, stale = 0, misrouted = 0, notReplayed = 0;
  // Notifications by outcome: received less corrupt and unexpected is "verified".
  std::uint64_t notificationsReceived = 0, notificationsCorrupt = 0, notificationsUnexpected = 0;
  std::optional<std::uint64_t> notificationsMissing;  // known at the end only
};

// The sample of a progress snapshot, and of the final summary (its corrupt counts records and
// notifications, as the progress line does).
CheckSample sampleOf(const check::ProgressCounts& p);
CheckSample sampleOf(const check::FleetSummary& s);

// The checker's metrics, prefix sensornet_check_: the counters records_received_total,
// records_verified_total, records_duplicate_total, records_out_of_order_total,
// messages_corrupt_total, messages_retained_total, records_stale_total, records_misrouted_total,
// messages_not_replayed_total, notifications_total{outcome="verified|corrupt|unexpected"}; the
// gauges records_missing (so far) and, at the end, notifications_missing; with latency the
// histogram latency_seconds (bounds: latencyBoundsUs).
// Threads: update() from the checker's waiting thread, Collect() from the server's.
class CheckMetrics : public prometheus::Collectable {
 public:
  explicit CheckMetrics(bool latency) : latency_(latency) {}

  // Takes `sample` and adds `recent` (the latencies since the previous update) to the histogram.
  void update(const CheckSample& sample, const check::LatencyHistogram& recent);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const bool latency_;
  mutable std::mutex mutex_;
  CheckSample sample_;
  check::LatencyHistogram latencies_;
};

// The families of `s` and, when `latencies`, its histogram.
std::vector<prometheus::MetricFamily> checkFamilies(const CheckSample& s,
                                                    const check::LatencyHistogram* latencies);

}  // namespace sensornet::metrics

#endif  // SENSORNET_METRICS_CHECKMETRICS_H_
