// SPDX-License-Identifier: MIT
#include "check/CheckReport.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include "check/FleetReport.h"
#include "check/LatencyHistogram.h"
#include "report/BarChart.h"
#include "report/HtmlDocument.h"
#include "report/LineChart.h"

namespace sensornet::check {

namespace {

using report::Figure;

// Pushed for each second whose latency buckets are empty, so the p50, p99 and max series keep one
// value per drawn second and stay aligned with x.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// A run's seconds are drawn one by one, absent ones as empty seconds, up to about two days; a
// longer span (stamps far apart in a capture) is drawn at the seconds it has.
constexpr std::int64_t kDenseSeconds = 200000;

// As fleetSummaryJson writes it: rounded to `decimals`, the shortest fixed text of that double.
std::string number(double value, int decimals) {
  // Rounds first, then prints: 12.34567 at 3 decimals is round(12345.67) / 1000 = 12.346, and
  // to_chars' shortest fixed form of that double gives "12.346", with no padding zeros (2.5 at 3
  // decimals prints "2.5").
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(value * scale) / scale;
  char text[400];
  const auto end = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed).ptr;
  return {text, end};
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// Each figure is {key, label, value}. The keys are fleetSummaryJson's, and the vector's order is
// the order the figures are shown in.
std::vector<Figure> summaryFigures(const FleetSummary& s) {
  std::vector<Figure> f = {
      {"nodes", "nodes", count(s.nodes)},
      {"received", "records received", count(s.received)},
      {"verified", "verified", count(s.verified)},
      {"missing", "missing", count(s.missing)},
      {"duplicates", "duplicates", count(s.duplicates)},
      {"out_of_order", "out of order", count(s.outOfOrder)},
      {"corrupt", "corrupt", count(s.corrupt)},
      {"notifications.received", "notifications received", count(s.notifications.received)},
      {"notifications.missing", "notifications missing", count(s.notifications.missing)},
      {"notifications.unexpected", "notifications unexpected", count(s.notifications.unexpected)},
      {"notifications.corrupt", "notifications corrupt", count(s.notifications.corrupt)},
  };
  if (s.latency) {
    const LatencyFigures& l = *s.latency;
    // Each key gets the "latency_ms." prefix, e.g. "latency_ms.p99", and each value is printed to
    // 3 decimals.
    for (const auto& [key, label, value] : {std::tuple{"p50", "latency p50 (ms)", l.p50},
                                            std::tuple{"p90", "latency p90 (ms)", l.p90},
                                            std::tuple{"p99", "latency p99 (ms)", l.p99},
                                            std::tuple{"p999", "latency p99.9 (ms)", l.p999},
                                            std::tuple{"max", "latency max (ms)", l.max}})
      f.push_back({std::string("latency_ms.") + key, label, number(value, 3)});
  } else {
    // Without latency there is one figure whose value is "none", in place of the five.
    f.push_back({"latency_ms", "latency", "none"});
  }
  // A run with no seconds gets rate 0 instead of dividing by zero; 1500 records in 2.5 s give
  // 600.0.
  const double rate = s.seconds > 0 ? static_cast<double>(s.received) / s.seconds : 0;
  f.push_back({"seconds", "time (s)", number(s.seconds, 3)});
  f.push_back({"rate", "records per second", number(rate, 1)});
  f.push_back({"retained", "retained", count(s.retained)});
  f.push_back({"stale", "stale", count(s.stale)});
  f.push_back({"misrouted", "misrouted", count(s.misrouted)});
  f.push_back({"not_replayed", "not replayed", count(s.notReplayed)});
  // An absent seed reads "none".
  f.push_back({"seed", "seed", s.seed ? count(*s.seed) : std::string("none")});
  return f;
}

// Splits on '\n' and drops the newlines. "a\nb\n" gives "a", "b" (no empty last line), "a\n\nb"
// gives "a", "", "b", and empty text gives no lines. When no newline is left, find returns npos,
// which min turns into the text's end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The run's seconds as the charts draw them: every second from the first to the last, those the
// series lacks as seconds without records (missing so far as the second before), or only the
// series' own when they span too long.
std::vector<RunSecond> drawnSeconds(const RunSeries& series) {
  // An empty series, or one spanning kDenseSeconds or more, is returned as it is.
  const std::vector<RunSecond>& given = series.seconds;
  if (given.empty() || given.back().unixSecond - given.front().unixSecond >= kDenseSeconds)
    return given;
  std::vector<RunSecond> out;
  // k walks `given` in step with t, and advances only on a match. The seconds must be ascending
  // and distinct, so k never passes the end, because the last t is given.back().
  std::size_t k = 0;
  for (std::int64_t t = given.front().unixSecond; t <= given.back().unixSecond; ++t) {
    if (given[k].unixSecond == t) {
      out.push_back(given[k++]);
    } else {
      // The first t always matches given.front(), so `out` is never empty here. Given seconds 10
      // and 13, the result is 10, 11, 12, 13, with 11 and 12 default-constructed and carrying 10's
      // missingSoFar.
      RunSecond empty;
      empty.unixSecond = t;
      empty.missingSoFar = out.back().missingSoFar;
      out.push_back(empty);
    }
  }
  return out;
}

// Microseconds to milliseconds: 1500 becomes 1.5.
double ms(std::uint64_t us) { return static_cast<double>(us) / 1000; }

void appendSecondCharts(report::HtmlDocument& doc, const RunSeries& series) {
  // x counts from the first drawn second, so the first point is at 0.
  const std::vector<RunSecond> seconds = drawnSeconds(series);
  std::vector<double> x, received, missing, duplicates, outOfOrder, corrupt, p50, p99, max;
  bool anyLatency = false;
  for (const RunSecond& s : seconds) {
    x.push_back(static_cast<double>(s.unixSecond - seconds.front().unixSecond));
    received.push_back(static_cast<double>(s.received));
    missing.push_back(static_cast<double>(s.missingSoFar));
    duplicates.push_back(static_cast<double>(s.duplicates));
    outOfOrder.push_back(static_cast<double>(s.outOfOrder));
    corrupt.push_back(static_cast<double>(s.corrupt));
    // A second without buckets gets NaN in all three latency series. anyLatency turns true at the
    // first second that has buckets, and it decides between the latency chart and the "not
    // measured" paragraph.
    if (s.latency.buckets.empty()) {
      p50.push_back(kNone);
      p99.push_back(kNone);
      max.push_back(kNone);
    } else {
      anyLatency = true;
      // sparseQuantile needs some bucket, which this branch guarantees.
      p50.push_back(ms(sparseQuantile(s.latency, 0.5)));
      p99.push_back(ms(sparseQuantile(s.latency, 0.99)));
      max.push_back(ms(s.latency.maxUs));
    }
  }
  const std::string xLabel = "seconds since the run's first second (s)";
  doc.heading("Second by second");
  // Guarded because front() and back() need a second; the charts are still appended with empty
  // series.
  if (!seconds.empty()) {
    doc.paragraph("The first second of the series is " +
                  std::to_string(seconds.front().unixSecond) + " s since 1970 (UTC), the last " +
                  std::to_string(seconds.back().unixSecond) + ".");
  }
  doc.appendSvg(report::lineChartSvg({"Records received per second",
                                      xLabel,
                                      "records per second (1/s)",
                                      x,
                                      {{"received", received}},
                                      true}));
  doc.appendSvg(report::lineChartSvg({"Missing so far",
                                      xLabel,
                                      "records missing (count)",
                                      x,
                                      {{"missing so far", missing}},
                                      true}));
  doc.appendSvg(report::lineChartSvg(
      {"Duplicates, out of order and corrupt per second",
       xLabel,
       "records per second (1/s)",
       x,
       {{"duplicates", duplicates}, {"out of order", outOfOrder}, {"corrupt", corrupt}},
       true}));
  if (anyLatency) {
    doc.appendSvg(report::lineChartSvg({"Latency per second",
                                        xLabel,
                                        "latency (ms)",
                                        x,
                                        {{"p50", p50}, {"p99", p99}, {"max", max}},
                                        true}));
  } else {
    doc.paragraph("Latency per second: not measured (a capture's arrival says nothing of it).");
  }
}

// The whole run's latency by octave of microseconds, [2^e, 2^(e+1)), from the first octave with
// a count to the last: a bar each.
void appendLatencyDistribution(report::HtmlDocument& doc, const SparseLatency& latency) {
  doc.heading("Latency of the whole run");
  // Returning here also keeps the front() and back() below from reading an empty vector.
  if (latency.buckets.empty()) {
    doc.paragraph("No latency measured.");
    return;
  }
  // Octave 0 holds the value 0 and 1, octave e > 0 the values from 2^e.
  const auto octave = [](std::uint32_t index) {
    const std::uint64_t low = LatencyHistogram::bucketLow(index);
    return low == 0 ? 0 : static_cast<int>(std::bit_width(low)) - 1;
  };
  // The buckets are taken as ordered by index, so front and back give the lowest and highest
  // octave.
  const int first = octave(latency.buckets.front().first);
  const int last = octave(latency.buckets.back().first);
  report::BarChart chart{"Latency distribution (records by octave of latency)",
                         "latency from (ms), each bar up to twice its start",
                         "records (count)",
                         {},
                         {}};
  // One bar per octave from first to last, so empty octaves in between show as zero bars. A label
  // is the octave's start in ms under "%.3g": octave 10 is 1024 us, shown as "1.02".
  for (int e = first; e <= last; ++e) {
    char label[32];
    std::snprintf(label, sizeof label, "%.3g", e == 0 ? 0.0 : std::ldexp(1.0, e) / 1000);
    chart.labels.emplace_back(label);
    chart.values.push_back(0);
  }
  // Several buckets can fall in one octave; their counts are summed into its bar.
  for (const auto& [index, n] : latency.buckets)
    chart.values[static_cast<std::size_t>(octave(index) - first)] += static_cast<double>(n);
  doc.appendSvg(report::barChartSvg(chart));
}

void appendLosses(report::HtmlDocument& doc, const FleetSummary& s) {
  doc.heading("Nodes that lost records");
  if (s.losses.empty()) {
    doc.paragraph("No node lost a record.");
    return;
  }
  // Pointers let the losses be ordered without copying them.
  std::vector<const FleetSummary::NodeLoss*> order;
  order.reserve(s.losses.size());
  for (const FleetSummary::NodeLoss& loss : s.losses) order.push_back(&loss);
  // At most kReportedLosses rows are shown.
  const std::size_t shown = std::min(order.size(), kReportedLosses);
  // Only the first `shown` entries are sorted: most records lost first, ties by lower node. Losses
  // 5 at N3, 5 at N1 and 9 at N7 come out as N7, N1, N3.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    [](const auto* a, const auto* b) {
                      return a->missing != b->missing ? a->missing > b->missing : a->node < b->node;
                    });
  doc.paragraph(count(s.losses.size()) + " of " + count(s.nodes) + " nodes lost records; the " +
                count(shown) + " that lost most:");
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < shown; ++i) {
    const FleetSummary::NodeLoss& loss = *order[i];
    std::string seqs;
    for (std::size_t k = 0; k < loss.firstSeqs.size(); ++k)
      seqs.append(k == 0 ? "" : ", ").append(count(loss.firstSeqs[k]));
    if (loss.missing > loss.firstSeqs.size()) seqs += ", ...";
    rows.push_back({std::string("N").append(count(loss.node)), count(loss.missing), seqs});
  }
  doc.table({"node", "records lost", "first missing seqs"}, rows);
  // Classes 0, 1, 2-3, 4-7, ...: class c > 0 holds the losses from 2^(c-1) to 2^c - 1.
  std::uint64_t most = 0;
  for (const FleetSummary::NodeLoss& loss : s.losses) most = std::max(most, loss.missing);
  // The class of n lost is bit_width(n). Here most = 5 has bit_width 3, so there are 4 classes: 0,
  // 1, 2-3 and 4-7, and 5 falls in 4-7. No loss exceeds `most`, so every index stays in range.
  const auto classes = static_cast<std::size_t>(std::bit_width(most)) + 1;
  report::BarChart chart{"Nodes by records lost", "records lost per node", "nodes (count)", {}, {}};
  chart.values.assign(classes, 0);
  // Class 0 holds the nodes with no loss entry. The min keeps the unsigned subtraction at 0 or
  // above.
  chart.values[0] =
      static_cast<double>(s.nodes - std::min<std::uint64_t>(s.nodes, s.losses.size()));
  for (const FleetSummary::NodeLoss& loss : s.losses)
    chart.values[static_cast<std::size_t>(std::bit_width(loss.missing))] += 1;
  chart.labels.emplace_back("0");
  for (std::size_t c = 1; c < classes; ++c) {
    // Class c spans 2^(c-1) to 2^c - 1. For c = 1 both ends are 1, so the label is just "1"; c = 3
    // gives "4-7".
    const std::uint64_t low = std::uint64_t{1} << (c - 1);
    const std::uint64_t high = (std::uint64_t{1} << c) - 1;
    std::string label = count(low);
    if (high != low) label.append("-").append(count(high));
    chart.labels.push_back(std::move(label));
  }
  doc.appendSvg(report::barChartSvg(chart));
}

}  // namespace

std::uint64_t sparseQuantile(const SparseLatency& latency, double q) {
  std::uint64_t total = 0;
  for (const auto& bucket : latency.buckets) total += bucket.second;
  // The nearest rank, ceil(q * n) and at least 1, as LatencyHistogram::quantile takes it.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
  std::uint64_t seen = 0;
  // The last bucket is kept if the walk never reaches the rank.
  std::uint32_t index = latency.buckets.back().first;
  // Finds the first bucket, in index order, whose running count reaches the rank. Counts 100, 140
  // and 10 with rank 248 run 100, 240, 250, so the third bucket is picked.
  for (const auto& [i, n] : latency.buckets) {
    seen += n;
    if (seen >= rank) {
      index = i;
      break;
    }
  }
  // LatencyHistogram shows a bucket by its own rule (its middle, never above the largest value):
  // a histogram of two values, the bucket's lowest and its highest one not above maxUs, gives
  // that rule's value as its quantile 1, without this code knowing the rule.
  LatencyHistogram h;
  h.add(LatencyHistogram::bucketLow(index));
  // If the run's largest value lies in the chosen bucket, that value is the top of the pair;
  // otherwise the bucket's last value, low + width - 1, is.
  const bool holdsMax = LatencyHistogram::bucketOf(latency.maxUs) == index;
  h.add(holdsMax ? latency.maxUs
                 : LatencyHistogram::bucketLow(index) + LatencyHistogram::bucketWidth(index) - 1);
  return h.quantile(1.0);
}

std::string checkReportHtml(const FleetSummary& summary, const RunSeries& series,
                            const CheckReportSettings& settings) {
  report::HtmlDocument doc("sensornet-check report");
  // The verdict passes only when the summary's exit code under the chosen strictness is 0; its
  // text is split into lines.
  doc.verdict(summary.exitCode(settings.strict) == 0,
              lines(fleetSummaryText(summary, settings.strict)));
  doc.heading("Figures");
  doc.figures(summaryFigures(summary));
  doc.heading("Settings");
  std::vector<std::vector<std::string>> rows;
  // The settings are listed in the order given, with --strict always last.
  for (const auto& [name, value] : settings.settings) rows.push_back({name, value});
  rows.push_back({"--strict", settings.strict ? "yes" : "no"});
  doc.table({"setting", "value"}, rows);
  // The sections appear in the order of these calls: seconds, whole-run latency, then losses.
  appendSecondCharts(doc, series);
  appendLatencyDistribution(doc, series.latency);
  appendLosses(doc, summary);
  return doc.finish();
}

}  // namespace sensornet::check
