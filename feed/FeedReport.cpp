// SPDX-License-Identifier: MIT
#include "feed/FeedReport.h"

#include <cstdio>

#include "feed/Diagnostic.h"
#include "feed/FeedLoop.h"
#include "feed/Progress.h"
#include "feed/StopSignal.h"
#include "report/HtmlDocument.h"
#include "report/LineChart.h"
#include "src/Shard.h"
#include "templates/TopicTemplate.h"

namespace sensornet::feed {

namespace {

// Plain decimal digits of n, as std::to_string gives them, with no grouping; each count in the
// settings, the figures and the criterion labels goes through it.
std::string count(std::uint64_t n) { return std::to_string(n); }

// Formats one double through a printf format into a 64-byte buffer; snprintf cuts anything longer.
// For example, "%g" turns 200 into "200" and 0.5 into "0.5", and "%.1f" turns 12.34 into "12.3".
std::string decimal(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// `seed` is the seed the run actually used. The row marks it "(from the clock)" when the command
// line gave none. The rows always start with --seed, --nodes, --count, --rate or --period, and
// --clock. Then come either the MQTT rows or --format, and last either --template or the
// subscriber and its criteria.
std::vector<std::vector<std::string>> settingsRows(const FeedOptions& o, std::uint32_t seed) {
  std::vector<std::vector<std::string>> rows = {
      {"--seed", count(seed) + (o.seed ? "" : " (from the clock)")},
      {"--nodes", count(o.firstNode) + "-" + count(o.lastNode)},
      {"--count", o.count ? count(*o.count) + " per node" : "no end"},
      {o.rate ? "--rate" : "--period", o.rate
                                           ? decimal(*o.rate, "%g") + " data sets per second in all"
                                           : count(o.periodMs) + " ms per node"},
      {"--clock", o.clock == fleet::Clock::kVirtual ? "virtual" : "real"},
  };
  // Inserting at begin() + 2 puts --shard directly after --nodes, so the shard sits next to the
  // node range it narrowed. Its value names the tag and the whole fleet's range, e.g. "... of the
  // fleet 1-1000".
  if (o.shard)
    rows.insert(rows.begin() + 2,
                std::vector<std::string>{"--shard", fleet::shardTag(*o.shard) + " of the fleet " +
                                                        count(o.shard->fleet.first) + "-" +
                                                        count(o.shard->fleet.last)});
  // Over MQTT the broker settings take the place of --format, because standard output is not
  // written then.
  if (o.mqtt.enabled()) {
    rows.push_back({"--mqtt", o.mqtt.brokerNames() + (o.mqtt.tls ? " (TLS)" : "")});
    rows.push_back({"--qos", count(static_cast<std::uint64_t>(o.mqtt.qos))});
    rows.push_back({"--topic-prefix", o.mqtt.topicPrefix});
    // --topic gets a row only when it differs from the default topic, so an unchanged topic adds
    // nothing to the table.
    if (o.mqtt.recordTopic.text() != templates::kDefaultTopic)
      rows.push_back({"--topic", std::string(o.mqtt.recordTopic.text())});
    rows.push_back({"--connections", count(o.connections)});
    rows.push_back({"--connect-rate", decimal(o.connectRate, "%g") + " per second"});
    if (!o.sources.empty())
      rows.push_back(
          {"--source-address", o.sources.text() + " (" + count(o.sources.size()) + " addresses)"});
    rows.push_back({"--queue", count(o.mqtt.queue) + " data sets per connection"});
    rows.push_back({"--drain-timeout", count(o.mqtt.drainTimeoutSeconds) + " s"});
  } else {
    // Maps the Format enum to the name --format takes; kCsv is the last remaining case.
    rows.push_back({"--format", o.format == Format::kText        ? "text"
                                : o.format == Format::kJsonLines ? "jsonl"
                                                                 : "csv"});
  }
  // A template's records are not matched: its file instead of the subscription.
  if (o.recordTemplate) {
    // Returning here leaves out --subscriber and the criteria, which play no part in a template
    // run.
    rows.push_back({"--template", o.templatePath});
    return rows;
  }
  rows.push_back({"--subscriber", o.subscriber});
  // Criteria slots 0, 1 and 2 are shown as criterion 1, 2 and 3.
  for (std::size_t i = 0; i < o.criteria.size(); ++i)
    rows.push_back({"criterion " + count(i + 1), o.criteria[i]});
  return rows;
}

}  // namespace

// The document is built in reading order: the verdict, the summary figures, the settings table,
// and then the charts drawn from the series. finish() returns the whole HTML text.
std::string feedReportHtml(const FeedOptions& options, std::uint32_t seed, const FeedSeries& series,
                           const FeedRunEnd& end) {
  const bool mqtt = options.mqtt.enabled();
  report::HtmlDocument doc("sensornet-feed report");
  // A run a signal stopped exits by that signal, not with 0: no ok either.
  const bool ok = end.status == 0 && end.errors.empty();
  // The verdict's first line is the summary line prefixed "ok: " or "failed: ". Each error line
  // follows it in the order given.
  std::vector<std::string> verdict = {std::string(ok ? "ok: " : "failed: ") + end.summary};
  verdict.insert(verdict.end(), end.errors.begin(), end.errors.end());
  doc.verdict(ok, verdict);
  doc.heading("Summary");
  // This one word serves as both the figure key and its label. On standard output it is "written",
  // under QoS 0 it is "sent", and under any higher QoS it is "acknowledged". For example, QoS 1
  // gives the key "acknowledged" and the label "data sets acknowledged".
  const std::string delivered = !mqtt ? "written" : options.mqtt.qos == 0 ? "sent" : "acknowledged";
  std::vector<report::Figure> figures = {
      {"nodes", "nodes", count(nodeCount(options))},
      {"data_sets", "data sets produced", count(end.made)},
      {"seconds", "time (s)", decimal(end.seconds, "%.1f")},
      {"rate", "data sets per second", ratePerSecond(end.made, end.seconds)},
      {delivered, "data sets " + delivered, count(end.delivered)},
  };
  // Dropped and refused exist only for the MQTT transport, so standard output shows neither
  // figure.
  if (mqtt) {
    figures.push_back({"dropped", "data sets dropped", count(end.dropped)});
    figures.push_back({"refused", "messages refused", count(end.refused)});
  }
  doc.figures(figures);
  doc.heading("Settings");
  doc.table({"setting", "value"}, settingsRows(options, seed));

  const std::vector<FeedSample>& s = series.samples();
  std::vector<double> x, produced, published, acknowledged, written, inFlight, queued, up, wanted,
      dropped, refused;
  // Each sample gives one x value. The rates come from consecutive samples, so the first point of
  // each rate is NaN. In-flight, queued, up, wanted, dropped and refused are drawn as sampled.
  for (std::size_t i = 0; i < s.size(); ++i) {
    x.push_back(s[i].seconds);
    produced.push_back(series.ratePerSecond(i, &FeedSample::made));
    published.push_back(series.ratePerSecond(i, &FeedSample::handedOver));
    acknowledged.push_back(series.ratePerSecond(i, &FeedSample::acknowledged));
    written.push_back(series.ratePerSecond(i, &FeedSample::written));
    inFlight.push_back(static_cast<double>(s[i].inFlight));
    queued.push_back(static_cast<double>(s[i].queued));
    up.push_back(static_cast<double>(s[i].up));
    wanted.push_back(static_cast<double>(s[i].wanted));
    dropped.push_back(static_cast<double>(s[i].dropped));
    refused.push_back(static_cast<double>(s[i].refused));
  }
  doc.heading("Second by second");
  doc.paragraph(
      "One sample a second from the feed's loop, and one at the end; each rate is over "
      "the time since the sample before.");
  const std::string xLabel = "seconds since the start (s)";
  // The third rate line is labelled with `delivered`, so under QoS 0 it reads "data sets sent",
  // although it always plots the acknowledged count.
  if (mqtt) {
    doc.appendSvg(report::lineChartSvg({"Rates",
                                        xLabel,
                                        "per second (1/s)",
                                        x,
                                        {{"data sets produced", produced},
                                         {"messages published", published},
                                         {"data sets " + delivered, acknowledged}}}));
    doc.appendSvg(
        report::lineChartSvg({"In flight and queued",
                              xLabel,
                              "messages, data sets (count)",
                              x,
                              {{"messages in flight", inFlight}, {"data sets queued", queued}}}));
    doc.appendSvg(report::lineChartSvg(
        {"Connections", xLabel, "connections (count)", x, {{"up", up}, {"wanted", wanted}}}));
    doc.appendSvg(
        report::lineChartSvg({"Dropped and refused so far",
                              xLabel,
                              "data sets, messages (count)",
                              x,
                              {{"data sets dropped", dropped}, {"messages refused", refused}}}));
  } else {
    // On standard output only the two rates are drawn. runFormattedFeed records written equal to
    // made, so the two lines coincide.
    doc.appendSvg(report::lineChartSvg({"Rates",
                                        xLabel,
                                        "data sets per second (1/s)",
                                        x,
                                        {{"produced", produced}, {"written", written}}}));
  }
  return doc.finish();
}

// `end` is taken by value so that the signal line and the status can be added without touching the
// caller's copy.
int commitFeedReport(report::ReportFile& file, const FeedOptions& options, std::uint32_t seed,
                     const FeedSeries& series, FeedRunEnd end, int status) {
  // A stop signal becomes an error line, so the verdict reads failed even when `status` is 0.
  if (stopSignal()) end.errors.push_back("stopped by " + stopSignalName(*stopSignal()));
  // The status is stored before rendering because the verdict depends on it.
  end.status = status;
  std::string error;
  // A report that cannot be committed turns any `status` into 1, after one diagnostic line.
  if (!file.commit(feedReportHtml(options, seed, series, end), error)) {
    writeDiagnostic("error: " + error);
    return 1;
  }
  return status;
}

}  // namespace sensornet::feed
