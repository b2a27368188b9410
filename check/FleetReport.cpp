// SPDX-License-Identifier: MIT
#include "check/FleetReport.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace sensornet::check {

namespace {

// `value` rounded to `decimals` places, in the shortest fixed-point text that reads back as that
// double ("81234.5", "0.001", "12"): a JSON number and a plain one.
std::string number(double value, int decimals) {
  // Scales before rounding so that std::round works on whole units; for example, 1.23456 at 3
  // decimals becomes 1234.56, rounds to 1235, then divides back to 1.235.
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(value * scale) / scale;
  char text[400];  // the longest fixed text of a double
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // as `rounded`, so 1.235 prints as "1.235" rather than with padding zeros.
  const auto end = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed).ptr;
  return {text, end};
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// With no elapsed time, the rate is 0 rather than a division by zero; 5000 records in 2.5 s gives
// 2000.
double ratePerSecond(const FleetSummary& s) {
  return s.seconds > 0 ? static_cast<double>(s.received) / s.seconds : 0;
}

}  // namespace

// Built by concatenation in the key order the header promises. Counts go in as bare integers, and
// only free text (address names, the rule) goes through nlohmann::json::dump, so that it is quoted
// and escaped.
std::string fleetSummaryJson(const FleetSummary& s) {
  std::string j = "{\"nodes\":" + count(s.nodes);
  j += ",\"received\":" + count(s.received);
  j += ",\"verified\":" + count(s.verified);
  j += ",\"missing\":" + count(s.missing);
  j += ",\"duplicates\":" + count(s.duplicates);
  j += ",\"out_of_order\":" + count(s.outOfOrder);
  j += ",\"corrupt\":" + count(s.corrupt);
  // The raw string opens the nested notifications object, and the corrupt count closes it with its
  // brace.
  j += R"(,"notifications":{"received":)" + count(s.notifications.received);
  j += ",\"missing\":" + count(s.notifications.missing);
  j += ",\"unexpected\":" + count(s.notifications.unexpected);
  j += ",\"corrupt\":" + count(s.notifications.corrupt) + "}";
  j += ",\"latency_ms\":";
  // The latency_ms key is always present; it is null when no latency figures exist.
  if (s.latency) {
    const LatencyFigures& l = *s.latency;
    j += "{\"p50\":" + number(l.p50, 3) + ",\"p90\":" + number(l.p90, 3) +
         ",\"p99\":" + number(l.p99, 3) + ",\"p999\":" + number(l.p999, 3) +
         ",\"max\":" + number(l.max, 3) + "}";
  } else {
    j += "null";
  }
  j += ",\"seconds\":" + number(s.seconds, 3);
  j += ",\"rate\":" + number(ratePerSecond(s), 1);
  j += ",\"retained\":" + count(s.retained);
  j += ",\"stale\":" + count(s.stale);
  j += ",\"misrouted\":" + count(s.misrouted);
  j += ",\"not_replayed\":" + count(s.notReplayed);
  // The seed is null when neither --seed nor any record gave the fleet's seed.
  j += ",\"seed\":" + (s.seed ? count(*s.seed) : std::string("null"));
  // Addresses are listed only when the summary carries per-subscription figures; without them,
  // copies is left out as well.
  if (!s.addresses.empty()) {
    j += ",\"copies\":" + count(s.copies) + ",\"addresses\":[";
    // Only the first element goes in without a leading comma.
    for (std::size_t k = 0; k < s.addresses.size(); ++k)
      j += std::string(k == 0 ? "" : ",") +
           "{\"address\":" + nlohmann::json(s.addresses[k].name).dump() +
           ",\"received\":" + count(s.addresses[k].received) +
           ",\"lost\":" + count(s.addresses[k].lost) + "}";
    j += "]";
  }
  // The qos and rule keys appear together once a rule is set; qos alone may still be null.
  if (!s.rule.empty())
    j += ",\"qos\":" + (s.qos ? count(static_cast<std::uint64_t>(*s.qos)) : std::string("null")) +
         ",\"rule\":" + nlohmann::json(s.rule).dump();
  // breached is written whenever thresholds were given, so a run that kept them all shows an empty
  // array.
  if (s.thresholds) j += ",\"breached\":" + nlohmann::json(s.breached).dump();
  return j + "}";
}

std::string fleetSummaryText(const FleetSummary& s, bool strict) {
  // A verdict already given wins over the summary's own exit code. Without one, exitCode fails an
  // empty capture, any loss or corruption, and, when strict, duplicates or disorder.
  const int verdict = s.verdict ? *s.verdict : s.exitCode(strict);
  std::string t = verdict == 0 ? "ok: " : "failed: ";
  t += count(s.received) + " records from " + count(s.nodes) +
       (s.nodes == 1 ? " node, " : " nodes, ") + count(s.verified) + " verified, " +
       count(s.missing) + " missing, " + count(s.duplicates) + " duplicates, " +
       count(s.outOfOrder) + " out of order, " + count(s.corrupt) + " corrupt\n";
  t += "notifications: " + count(s.notifications.received) + " received, " +
       count(s.notifications.missing) + " missing, " + count(s.notifications.unexpected) +
       " unexpected, " + count(s.notifications.corrupt) + " corrupt\n";
  if (s.latency) {
    const LatencyFigures& l = *s.latency;
    t += "latency: p50 " + number(l.p50, 3) + " ms, p90 " + number(l.p90, 3) + " ms, p99 " +
         number(l.p99, 3) + " ms, p99.9 " + number(l.p999, 3) + " ms, max " + number(l.max, 3) +
         " ms\n";
  } else {
    t += "latency: none\n";
  }
  t += "time: " + number(s.seconds, 3) + " s, " + number(ratePerSecond(s), 1) + " records/s\n";
  // Printed for every live check, and for a capture only when one of these counts is nonzero.
  if (s.live || s.retained > 0 || s.stale > 0 || s.misrouted > 0)
    t += "not of this run: " + count(s.retained) + " retained, " + count(s.stale) + " stale, " +
         count(s.misrouted) + " misrouted\n";
  if (!s.addresses.empty()) {
    t += "copies through another address: " + count(s.copies) + "\n";
    for (const FleetSummary::Address& a : s.addresses)
      t += "address " + a.name + ": " + count(a.received) + " records received, " + count(a.lost) +
           " lost (came through another address only)\n";
  }
  if (s.notReplayed > 0)
    t += "not replayed: " + count(s.notReplayed) +
         " (asked for more replay than one message may; counted corrupt)\n";
  // Only a seed learnt from the first record is reported; one given with --seed is not repeated.
  if (!s.seedGiven && s.seed) t += "seed: " + count(*s.seed) + " (from the first record)\n";
  if (!s.rule.empty()) t += "rule: " + s.rule + "\n";
  // This line appears only when thresholds were given and none was breached.
  if (s.thresholds && s.breached.empty()) t += "thresholds: all kept\n";
  for (const std::string& b : s.breached) t += "threshold breached: " + b + "\n";
  // At most kShownLosses nodes are shown, in the order the losses were gathered.
  for (std::size_t i = 0; i < s.losses.size() && i < kShownLosses; ++i) {
    const FleetSummary::NodeLoss& loss = s.losses[i];
    t += "node N" + count(loss.node) + " lost " + count(loss.missing) + ": seq";
    for (std::size_t k = 0; k < loss.firstSeqs.size(); ++k)
      t += (k == 0 ? " " : ", ") + count(loss.firstSeqs[k]);
    // The ellipsis marks more missing seqs than were kept. For example, 12 missing with 5 kept
    // prints "seq 3, 4, 5, 6, 7, ...".
    if (loss.missing > loss.firstSeqs.size()) t += ", ...";
    t += "\n";
  }
  // For example, 23 nodes with losses and 20 shown prints "and 3 more nodes lost records".
  if (s.losses.size() > kShownLosses)
    t += "and " + count(s.losses.size() - kShownLosses) + " more nodes lost records\n";
  if (s.firstCorrupt)
    t += "first corrupt record: " + s.firstCorrupt->origin.shown() + ": " + s.firstCorrupt->text +
         "\n";
  if (s.firstCorruptNotification)
    t += "first corrupt notification: " + s.firstCorruptNotification->origin.shown() + ": " +
         s.firstCorruptNotification->text + "\n";
  // Pointers to the three optional first messages let a single format serve each kind without
  // copying them.
  for (const auto& [name, first] :
       {std::pair{"retained", &s.firstRetained}, std::pair{"stale", &s.firstStale},
        std::pair{"misrouted", &s.firstMisrouted}})
    if (*first)
      t += std::string("first ") + name + " message: " + (*first)->origin.shown() + ": " +
           (*first)->text + "\n";
  return t;
}

std::string fleetProgressLine(const ProgressCounts& p, double perSecond, bool latency) {
  std::string t = "sensornet-check: progress: " + number(perSecond, 1) + "/s, " +
                  count(p.received) + " received, " + count(p.missing) + " missing so far, " +
                  count(p.duplicates) + " duplicates, " + count(p.outOfOrder) + " out of order, " +
                  count(p.corrupt) + " corrupt messages";
  if (p.live)
    t += ", " + count(p.retained) + " retained, " + count(p.stale) + " stale, " +
         count(p.misrouted) + " misrouted";
  if (latency) {
    // A second with no records has no percentile and shows "-".
    const auto shown = [](const std::optional<double>& ms) {
      return ms ? number(*ms, 3) + " ms" : std::string("-");
    };
    t += ", last second p50 " + shown(p.p50Ms) + " p99 " + shown(p.p99Ms);
  }
  return t;
}

std::string fleetProgressJson(const ProgressCounts& p, double perSecond, bool latency) {
  // Latency values print as null whenever latency is off, even if p50Ms or p99Ms hold a figure.
  const auto ms = [latency](const std::optional<double>& v) {
    return latency && v ? number(*v, 3) : std::string("null");
  };
  // Every key is always written, live or not, so each line has the same shape; separators here
  // carry a space, unlike the summary JSON.
  return "{\"rate\": " + number(perSecond, 1) + ", \"received\": " + count(p.received) +
         ", \"missing_so_far\": " + count(p.missing) + ", \"duplicates\": " + count(p.duplicates) +
         ", \"out_of_order\": " + count(p.outOfOrder) +
         ", \"corrupt_messages\": " + count(p.corrupt) + ", \"retained\": " + count(p.retained) +
         ", \"stale\": " + count(p.stale) + ", \"misrouted\": " + count(p.misrouted) +
         ", \"p50_ms\": " + ms(p.p50Ms) + ", \"p99_ms\": " + ms(p.p99Ms) + "}";
}

}  // namespace sensornet::check
