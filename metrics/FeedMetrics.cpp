// SPDX-License-Identifier: MIT
#include "metrics/FeedMetrics.h"

#include <cstdio>
#include <string>
#include <utility>

#include "metrics/Family.h"

namespace sensornet::metrics {

// Publishes the feed's counts as Prometheus families. The feed's thread replaces the stored
// FeedSample through update. Collect copies the sample under the mutex and builds the families
// outside the lock, so the lock is held only for the copy. feedFamilies emits the produced counter
// first; the MQTT families follow only when the sample says MQTT applies, and the per-broker gauge
// only when a per-address list was given.
void FeedMetrics::update(const FeedSample& sample) {
  const std::lock_guard lock(mutex_);
  sample_ = sample;
}

std::vector<prometheus::MetricFamily> FeedMetrics::Collect() const {
  // Copying out keeps string formatting and allocation off the lock, so update never waits on a
  // scrape's rendering.
  FeedSample s;
  {
    const std::lock_guard lock(mutex_);
    s = sample_;
  }
  return feedFamilies(s);
}

std::vector<prometheus::MetricFamily> feedFamilies(const FeedSample& s) {
  std::vector<prometheus::MetricFamily> out;
  out.push_back(counter("sensornet_feed_data_sets_produced_total", "Data sets made.", s.produced));
  // On standard output only produced applies, so the result is that one family.
  if (!s.mqtt) return out;
  out.push_back(counter("sensornet_feed_messages_published_total",
                        "Messages (records and notifications) handed to the MQTT clients.",
                        s.published));
  out.push_back(counter("sensornet_feed_data_sets_acknowledged_total",
                        "Data sets whose record the broker acknowledged (QoS 1, 2) or the client "
                        "wrote (QoS 0).",
                        s.acknowledged));
  // A fixed one-entry list means the sample exists with value 0 before any drop happens.
  out.push_back(labelledCounter("sensornet_feed_data_sets_dropped_total",
                                "Data sets dropped before they reached the broker.", "cause",
                                {{"queue_full", s.droppedQueueFull}}));
  out.push_back(labelledCounter("sensornet_feed_messages_dropped_total",
                                "Messages lost before they reached the broker.", "cause",
                                {{"connection_lost", s.lostWithConnection}}));
  // std::map iterates by ascending code, so the reason samples come out sorted by code. Only codes
  // present in the map appear, and an empty map yields a family with no samples.
  std::vector<std::pair<std::string, std::uint64_t>> refused;
  for (const auto& [reason, messages] : s.refused) {
    char code[8];
    // The mask keeps at most two hex digits, so "0x", two digits and the terminator fit in the
    // buffer. For example, code 135 becomes "0x87".
    std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(reason) & 0xffU);
    refused.emplace_back(code, messages);
  }
  out.push_back(labelledCounter("sensornet_feed_messages_refused_total",
                                "Messages the broker refused, by MQTT 5 reason code.", "reason",
                                refused));
  // These four values can fall as well as rise, hence gauges rather than counters.
  out.push_back(gauge("sensornet_feed_messages_in_flight",
                      "Messages handed to the clients and not yet acknowledged.",
                      static_cast<double>(s.inFlight)));
  out.push_back(gauge("sensornet_feed_data_sets_queued", "Data sets waiting in the queues.",
                      static_cast<double>(s.queued)));
  out.push_back(gauge("sensornet_feed_connections_up",
                      "Connections the broker accepted that have not broken.",
                      static_cast<double>(s.connectionsUp)));
  out.push_back(gauge("sensornet_feed_connections_wanted",
                      "Connections the feed keeps (--connections).",
                      static_cast<double>(s.connectionsWanted)));
  out.push_back(counter("sensornet_feed_connect_attempts_total",
                        "CONNECTs the feed started: first attempts and retries.",
                        s.connectAttempts));
  out.push_back(counter("sensornet_feed_connect_failures_total",
                        "Connection attempts that ended without the broker's acceptance (no "
                        "answer, closed, or refused).",
                        s.connectFailures));
  out.push_back(counter("sensornet_feed_reconnections_total",
                        "Connections the broker accepted again after they had been up.",
                        s.reconnections));
  // Only with several addresses: a list of one has the total above and nothing else.
  if (!s.connectionsUpByBroker.empty()) {
    // The per-address counts keep the list's order and are converted to double for the gauge.
    std::vector<std::pair<std::string, double>> up;
    for (const auto& [broker, count] : s.connectionsUpByBroker)
      up.emplace_back(broker, static_cast<double>(count));
    out.push_back(labelledGauge("sensornet_feed_broker_connections_up",
                                "Connections up at each address of the broker list.", "broker",
                                up));
  }
  return out;
}

}  // namespace sensornet::metrics
