// SPDX-License-Identifier: MIT
#include "feed/MqttFeed.h"

#include <mosquitto.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/FeedReport.h"
#include "feed/FeedSeries.h"
#include "feed/MqttOutput.h"
#include "feed/MqttPublisher.h"
#include "feed/StopSignal.h"
#include "metrics/FeedMetrics.h"
#include "metrics/MetricsServer.h"
#include "mqtt/PasswordSource.h"
#include "report/ReportFile.h"

namespace sensornet::feed {
namespace {

// "the broker H:P", or with a list of several "the brokers H:P, H2:P2": the line is about all the
// connections.
std::string brokersNamed(const mqtt::MqttSettings& settings) {
  return settings.brokerCount() == 1 ? "the broker " + settings.brokerName()
                                     : "the brokers " + settings.brokerNames();
}

}  // namespace

int runMqttFeed(const FeedOptions& options, std::uint32_t seed, Progress* progress) {
  std::optional<std::string> password;
  if (std::string error; !mqtt::loadPassword(options.mqtt, password, error)) {
    writeDiagnostic("error: " + error);
    return 1;
  }
  // --report: its file is made now, so that a path that cannot be written fails before the run.
  std::optional<report::ReportFile> reportFile;
  if (!options.reportPath.empty()) {
    std::string error;
    reportFile = report::ReportFile::open(options.reportPath, error);
    if (!reportFile) {
      writeDiagnostic("error: " + error);
      return 1;
    }
  }
  const std::stop_source stop;
  MqttPublisher publisher(options.mqtt, options.subscriber,
                          ConnectionPlan{options.connections, options.connectRate, options.sources},
                          stop);
  const std::vector<std::string> brokers = listedBrokers(options.mqtt);
  // Wipes `password` whatever the outcome. Before the signal thread starts: the clients are made
  // while the process runs no other thread, so that each takes one open file.
  if (auto error = publisher.makeClients(password)) {
    writeDiagnostic("error: " + *error);
    return 1;
  }
  SignalStop signals(stop);
  // Bound before the first connection, so that a refused bind ends the run before anything is
  // published; after the clients are made, since the server runs threads of its own.
  std::shared_ptr<metrics::FeedMetrics> exposed;
  if (options.metrics.enabled()) exposed = std::make_shared<metrics::FeedMetrics>();
  bool failed = false;
  const std::unique_ptr<metrics::MetricsServer> server =
      metrics::serveMetrics(options.metrics, exposed, writeDiagnostic, failed);
  if (failed) return 1;
  // The publisher's snapshot of its last round: a read of what it publishes anyway.
  const auto sample = [&publisher, &options, &brokers](std::uint64_t made) {
    metrics::FeedSample s;
    s.produced = made;
    s.mqtt = true;
    const MqttPublisher::Counts c = publisher.counts();
    s.published = publisher.handedOver();
    s.acknowledged = publisher.acknowledgedDataSets();
    s.droppedQueueFull = c.dropped;
    s.lostWithConnection = publisher.lostMessages();
    for (const MqttPublisher::Refusal& r : publisher.refusals()) s.refused[r.reason] = r.messages;
    s.inFlight = c.inFlight;
    s.queued = c.queued;
    s.connectionsUp = c.up;
    for (std::size_t i = 0; i < c.upByBroker.size() && i < brokers.size(); ++i)
      s.connectionsUpByBroker.emplace_back(brokers[i], c.upByBroker[i]);
    s.connectionsWanted = options.connections;
    s.connectAttempts = c.connectAttempts;
    s.connectFailures = c.connectFailures;
    s.reconnections = c.reconnections;
    return s;
  };
  // The MQTT counts of a JSON progress line, from the same snapshot as the text's.
  if (progress != nullptr && options.progressJson)
    progress->jsonLines([&publisher, &brokers] {
      const MqttPublisher::Counts c = publisher.counts();
      return ", \"acknowledged\": " + std::to_string(c.acknowledged) +
             ", \"messages_in_flight\": " + std::to_string(c.inFlight) +
             ", \"queued\": " + std::to_string(c.queued) +
             ", \"dropped\": " + std::to_string(c.dropped) +
             ", \"connections_up\": " + std::to_string(c.up) +
             ", \"connections\": " + std::to_string(c.total) + jsonConnectionsByBroker(brokers, c);
    });
  // Without progress lines a tick of its own a second updates the metrics.
  Progress ownTicks(nodeCount(options), false);
  Progress* ticks = progress != nullptr ? progress : &ownTicks;
  if (exposed)
    ticks->observe(
        [&exposed, &sample](double, std::uint64_t made) { exposed->update(sample(made)); });
  if (auto error = publisher.connect()) {
    writeDiagnostic("error: " + *error);
    return 1;
  }
  MqttOutput output(publisher, options.subscriber, options.criteria, options.firstNode,
                    options.connections, stop.get_token(), brokers);
  FeedSeries series;
  if (reportFile) {
    const auto reportSample = [&series, &publisher](double seconds, std::uint64_t made) {
      series.add(publisherSample(publisher, seconds, made));
    };
    reportSample(ticks->secondsAt(Progress::Clock::now()), 0);  // where the run starts
    ticks->observe(reportSample);
  }
  const std::uint64_t made =
      runFeed(options, seed, output, exposed || reportFile ? ticks : progress, stop.get_token());
  // A second signal, now or already during the data sets, ends the drain, which a stalled broker
  // could hold for its whole timeout, and the run says so.
  const std::uint64_t missing = publisher.drain(
      std::chrono::seconds(options.mqtt.drainTimeoutSeconds), signals.secondSignal());
  const std::optional<int> second = secondStopSignal();
  // Before the disconnect, which ends the attempts under way.
  const std::vector<std::string> neverUp = publisher.neverUp();
  // And the connections up at each address, which the summary gives for a list of several.
  const MqttPublisher::Counts last = publisher.counts();
  // Asked twice to stop: no clean disconnect either, which a stalled broker holds for its bound.
  if (!second) publisher.disconnect();
  int status = 0;
  // Each error line also goes into the report.
  std::vector<std::string> errors;
  const auto fail = [&errors](const std::string& line) {
    writeDiagnostic("error: " + line);
    errors.push_back("error: " + line);
  };
  // The connections the broker never took: the cause of what their data sets lack.
  for (const std::string& line : neverUp) {
    fail(line);
    status = 1;
  }
  if (const auto failure = publisher.failure()) {
    fail(*failure);
    status = 1;
  } else if (second && missing > 0) {
    fail("a second " + stopSignalName(*second) + " ended the drain with " +
         std::to_string(missing) + " messages not acknowledged by " + brokersNamed(options.mqtt));
    status = 1;
  } else if (missing > 0) {
    fail(std::to_string(missing) + " messages not acknowledged by " + brokersNamed(options.mqtt) +
         " within the drain timeout of " + std::to_string(options.mqtt.drainTimeoutSeconds) + " s");
    status = 1;
  }
  // One line for each reason the broker gave; any refusal fails the run.
  for (const MqttPublisher::Refusal& r : publisher.refusals()) {
    fail(brokersNamed(options.mqtt) + " refused " + std::to_string(r.messages) + " of " +
         std::to_string(publisher.handedOver()) +
         " messages: " + mosquitto_reason_string(r.reason));
    status = 1;
  }
  // Data sets that never reached the broker fail the run even when the rest was acknowledged.
  const std::uint64_t dropped = publisher.dropped();
  const std::uint64_t lost = publisher.lostMessages();
  if (dropped > 0 || lost > 0) {
    std::string what;
    if (dropped > 0) what = "dropped " + std::to_string(dropped) + " data sets from the full queue";
    if (dropped > 0 && lost > 0) what += " and ";
    if (lost > 0) what += "lost " + std::to_string(lost) + " QoS 0 messages with the connection";
    fail(what + "; they never reached " + brokersNamed(options.mqtt));
    status = 1;
  }
  FeedRunEnd end;
  if (progress != nullptr) {
    std::uint64_t refused = 0;
    for (const MqttPublisher::Refusal& r : publisher.refusals()) refused += r.messages;
    const auto now = std::chrono::steady_clock::now();
    end.summary = progress->summary(
        now, made,
        std::to_string(publisher.acknowledgedDataSets()) +
            (options.mqtt.qos == 0 ? " sent, " : " acknowledged, ") + std::to_string(dropped) +
            " dropped, " + std::to_string(refused) + " refused" +
            (brokers.empty() ? ""
                             : ", connections up at the end " + std::to_string(last.up) + "/" +
                                   std::to_string(last.total) + connectionsByBroker(brokers, last)),
        ", \"acknowledged\": " + std::to_string(publisher.acknowledgedDataSets()) +
            ", \"dropped\": " + std::to_string(dropped) +
            ", \"refused\": " + std::to_string(refused) + ", \"lost\": " + std::to_string(lost) +
            ", \"qos\": " + std::to_string(options.mqtt.qos) +
            jsonConnectionsByBroker(brokers, last));
    end.seconds = progress->secondsAt(now);
    end.refused = refused;
  }
  if (reportFile) {
    series.add(
        publisherSample(publisher, ticks->secondsAt(std::chrono::steady_clock::now()), made));
    end.made = made;
    end.delivered = publisher.acknowledgedDataSets();
    end.dropped = dropped;
    end.errors = errors;
    status = commitFeedReport(*reportFile, options, seed, series, end, status);
  }
  if (server) {
    // The final counts, those of the lines above, until a scrape has read them.
    exposed->update(sample(made));
    server->linger(std::chrono::seconds(options.metrics.lingerSeconds));
  }
  if (stopSignal()) {
    endByStopSignal(made, fleetCount(options), publisher.acknowledgedDataSets(),
                    options.mqtt.qos == 0 ? "sent" : "acknowledged");
  }
  return status;
}

}  // namespace sensornet::feed
