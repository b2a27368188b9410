// SPDX-License-Identifier: MIT
#include "metrics/CheckMetrics.h"

#include <limits>
#include <memory>
#include <string>

#include "metrics/Family.h"
#include "metrics/LatencyBuckets.h"

namespace sensornet::metrics {

// Turns the checker's counts into Prometheus metric families. sampleOf copies a progress snapshot
// or the final summary into one CheckSample. CheckMetrics::update replaces the stored sample and
// merges new latencies into the stored histogram, both under one mutex. Collect renders that
// stored state through checkFamilies on the server's thread. The sample is replaced whole on each
// update, while the histogram is only ever merged into and never cleared here, so its buckets keep
// growing across updates. This progress form leaves notificationsMissing empty.
CheckSample sampleOf(const check::ProgressCounts& p) {
  CheckSample s;
  s.received = p.received;
  s.verified = p.verified;
  s.missing = p.missing;
  s.duplicates = p.duplicates;
  s.outOfOrder = p.outOfOrder;
  s.corrupt = p.corrupt;
  s.retained = p.retained;
  s.stale = p.stale;
  s.misrouted = p.misrouted;
  s.notReplayed = p.notReplayed;
  s.notificationsReceived = p.notificationsReceived;
  s.notificationsCorrupt = p.notificationsCorrupt;
  s.notificationsUnexpected = p.notificationsUnexpected;
  return s;
}

// The summary form folds notification corruption into corrupt, to match the progress snapshot's
// meaning of that field. It is also the only form that sets notificationsMissing, so the
// notifications_missing gauge appears only once the final summary is sampled.
CheckSample sampleOf(const check::FleetSummary& f) {
  CheckSample s;
  s.received = f.received;
  s.verified = f.verified;
  s.missing = f.missing;
  s.duplicates = f.duplicates;
  s.outOfOrder = f.outOfOrder;
  s.corrupt = f.corrupt + f.notifications.corrupt;
  s.retained = f.retained;
  s.stale = f.stale;
  s.misrouted = f.misrouted;
  s.notReplayed = f.notReplayed;
  s.notificationsReceived = f.notifications.received;
  s.notificationsCorrupt = f.notifications.corrupt;
  s.notificationsUnexpected = f.notifications.unexpected;
  s.notificationsMissing = f.notifications.missing;
  return s;
}

// The sample and the merge share one lock, so a concurrent Collect sees the new sample together
// with its latencies and never only one of them.
void CheckMetrics::update(const CheckSample& sample, const check::LatencyHistogram& recent) {
  const std::lock_guard lock(mutex_);
  sample_ = sample;
  // `recent` must hold only the latencies since the previous update: anything passed twice is
  // counted twice, because nothing here resets the histogram.
  latencies_.merge(recent);
}

std::vector<prometheus::MetricFamily> CheckMetrics::Collect() const {
  const std::lock_guard lock(mutex_);
  // Without latency the histogram pointer is null, so no histogram family is built. Rendering
  // happens under the lock, so a merge cannot change buckets mid-read.
  return checkFamilies(sample_, latency_ ? &latencies_ : nullptr);
}

std::vector<prometheus::MetricFamily> checkFamilies(const CheckSample& s,
                                                    const check::LatencyHistogram* latencies) {
  std::vector<prometheus::MetricFamily> out;
  out.push_back(counter("sensornet_check_records_received_total", "Records received.", s.received));
  out.push_back(counter("sensornet_check_records_verified_total",
                        "Records byte-equal to the replay of their node and seq.", s.verified));
  out.push_back(gauge("sensornet_check_records_missing",
                      "Records missing so far (the end: every seq not received).",
                      static_cast<double>(s.missing)));
  out.push_back(counter("sensornet_check_records_duplicate_total",
                        "Records of a seq of their node received before.", s.duplicates));
  out.push_back(counter("sensornet_check_records_out_of_order_total",
                        "Records below their node's highest seq, not duplicates.", s.outOfOrder));
  out.push_back(counter("sensornet_check_messages_corrupt_total",
                        "Corrupt records and notifications.", s.corrupt));
  out.push_back(counter("sensornet_check_messages_retained_total",
                        "Messages from the broker's retained store.", s.retained));
  out.push_back(
      counter("sensornet_check_records_stale_total", "Records stamped before the run.", s.stale));
  out.push_back(counter("sensornet_check_records_misrouted_total",
                        "Records on another node's topic.", s.misrouted));
  out.push_back(counter("sensornet_check_messages_not_replayed_total",
                        "Corrupt messages that asked for more replay than allowed.",
                        s.notReplayed));
  // Verified notifications are received less corrupt and unexpected, clamped at zero so the
  // unsigned subtraction cannot wrap. For example, received 10, corrupt 2 and unexpected 1 give 7;
  // if bad were 12 against 10 received, the result is 0.
  const std::uint64_t bad = s.notificationsCorrupt + s.notificationsUnexpected;
  out.push_back(labelledCounter(
      "sensornet_check_notifications_total", "Notifications received, by outcome.", "outcome",
      {{"verified", s.notificationsReceived > bad ? s.notificationsReceived - bad : 0},
       {"corrupt", s.notificationsCorrupt},
       {"unexpected", s.notificationsUnexpected}}));
  // This gauge is emitted only when the sample came from the final summary, since only that form
  // fills the optional.
  if (s.notificationsMissing)
    out.push_back(gauge("sensornet_check_notifications_missing",
                        "Notifications of matching data sets that never came (at the end).",
                        static_cast<double>(*s.notificationsMissing)));
  // Everything below needs a histogram; a null pointer ends the families here.
  if (latencies == nullptr) return out;
  prometheus::MetricFamily h{"sensornet_check_latency_seconds",
                             "End-to-end latency of the records, arrival less stamp.",
                             prometheus::MetricType::Histogram,
                             {}};
  prometheus::ClientMetric& m = h.metric.emplace_back();
  // The bounds are computed once, on the first call that reaches this line, and reused by every
  // later scrape.
  static const std::vector<std::uint64_t> bounds = latencyBoundsUs();
  // counts has one entry per bound plus a last entry, the total, which becomes the +Inf bucket.
  const std::vector<std::uint64_t> counts = cumulativeCounts(*latencies, bounds);
  for (std::size_t i = 0; i < bounds.size(); ++i)
    m.histogram.bucket.push_back({counts[i], static_cast<double>(bounds[i]) / 1e6});
  m.histogram.bucket.push_back({counts.back(), std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = latencies->count();
  // The histogram keeps no exact sum, so sample_sum is an estimate taken from bucket middles.
  m.histogram.sample_sum = estimatedSumUs(*latencies) / 1e6;
  out.push_back(std::move(h));
  return out;
}

}  // namespace sensornet::metrics
