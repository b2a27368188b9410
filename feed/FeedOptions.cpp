// SPDX-License-Identifier: MIT
#include "feed/FeedOptions.h"

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/FleetOptions.h"
#include "feed/Diagnostic.h"
#include "mqtt/MqttOptions.h"
#include "src/Fleet.h"

namespace sensornet::feed {
namespace {

// Builds a result that carries only the usage error text for `what`; its options stay at their
// defaults and are never used.
CommandLine usageError(const std::string& what) {
  CommandLine c;
  c.action = CommandLine::Action::kUsageError;
  c.text = cli::usageErrorText(kProgram, what);
  return c;
}

}  // namespace

// Lifts the soft limit on open descriptors to the hard limit and returns the soft limit then in
// force. If getrlimit fails it answers 1024 without trying; if setrlimit fails the old soft limit
// is returned, so the caller checks against what the process really has. An unlimited limit reads
// as 2^64 - 1.
std::uint64_t raiseOpenFileLimit() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t nodePeriodUs(const FeedOptions& o) {
  // Without --rate the period is --period in milliseconds, widened to 64 bits before the multiply:
  // 250 ms gives 250000 us.
  if (!o.rate) return std::uint64_t{o.periodMs} * 1000;
  // The parse keeps this within 1 us to one day (fleet::allowedPeriodUs).
  return fleet::periodUs(fleetNodeCount(o), *o.rate);
}

// Parses the arguments into options, or into text to print or a usage error. The checks run in
// order and the first failure is returned, so later checks rely on what earlier ones set: the
// shard narrows the node range --nodes gave, --rate is read against that range, and --template,
// --crlf and the single-node check see the settled format.
CommandLine parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "The data sets of sensornet on demand: a chosen seed, any pace, replayable stamps,\n"
      "as sensornet's text, JSON Lines or CSV.",
      std::string(kProgram)};
  cli::addHelpAndVersion(app);

  cli::FleetOptionTexts fleetTexts;
  cli::addFleetOptions(app, fleetTexts);
  std::string countText;
  std::string formatText = "text";
  app.add_option("-n,--count", countText, "stop after N data sets and exit 0 (default: no end)")
      ->type_name("N");
  bool o_progress = false;
  app.add_flag("--progress", o_progress,
               "one progress line a second on standard error, and a summary at the end (default: "
               "only when standard error is a terminal)");
  app.add_option("-f,--format", formatText,
                 "sensornet's report and publication line, one JSON object per line, or CSV "
                 "(LF line ends, CR LF with --crlf) (default: text)")
      ->type_name("text|jsonl|csv");
  app.add_flag("--crlf")
      ->description("CSV lines end in CR LF, the RFC 4180 form (default: LF)")
      ->disable_flag_override();
  std::string reportText;
  app.add_option("--report", reportText,
                 "at the end, a report of the run to look at in a browser: one self-contained "
                 "HTML file (no script, nothing fetched) with the settings, the summary and "
                 "charts of each second, written whole or not at all")
      ->type_name("FILE");
  std::string connectionsText;
  std::string connectRateText;
  app.add_option("--connections", connectionsText,
                 "MQTT connections, each its own client with the client ID ID-k (k from 1; one "
                 "connection keeps ID itself), 1 to the number of nodes: node j publishes over "
                 "connection (j - FIRST) mod C + 1 (default: 1)")
      ->type_name("C")
      ->group("MQTT (instead of standard output)");
  app.add_option("--connect-rate", connectRateText,
                 "new MQTT connections a second at the start, a decimal number above 0 "
                 "(default: 200)")
      ->type_name("R")
      ->group("MQTT (instead of standard output)");
  std::string sourceText;
  app.add_option("--source-address", sourceText,
                 "the local addresses the connections leave from, a list of addresses and ranges "
                 "(127.0.0.2-127.0.0.9, ::1): connection k binds to address k mod S of the list "
                 "(default: the system's choice)")
      ->type_name("LIST")
      ->group("MQTT (instead of standard output)");
  mqtt::MqttOptionTexts mqttTexts;
  mqtt::addMqttOptions(app, mqttTexts, mqtt::MqttRole::kPublisher);
  metrics::MetricsOptionTexts metricsTexts;
  metrics::addMetricsOptions(app, metricsTexts, "Metrics");
  std::string progressFormatText = "text";
  app.add_option("--progress-format", progressFormatText,
                 "the progress lines as text or one JSON object each (default: text)")
      ->type_name("text|jsonl");
  bool o_json = false;
  app.add_flag("--json", o_json, "the summary at the end as one JSON object on standard error");

  // A value here means parsing ended early with text to print or a usage error of its own; nothing
  // below runs.
  if (const auto early = cli::parseArguments(app, argc, argv, kProgram)) {
    CommandLine c;
    c.action = early->usageError ? CommandLine::Action::kUsageError : CommandLine::Action::kPrint;
    c.text = early->text;
    return c;
  }

  CommandLine c;
  FeedOptions& o = c.options;
  // These options are read only when given, so an omitted one keeps the FeedOptions default;
  // --format below is read every time, from its default text.
  if (app.count("--seed") > 0)
    if (auto error = cli::readSeedOption(fleetTexts.seed, o.seed)) return usageError(*error);
  if (app.count("--count") > 0)
    if (auto error = cli::readCountOption(countText, o.count)) return usageError(*error);
  if (app.count("--period") > 0)
    if (auto error = cli::readPeriodOption(fleetTexts.period, o.periodMs))
      return usageError(*error);
  o.progress = o_progress;
  if (app.count("--nodes") > 0)
    if (auto error = cli::readNodesOption(fleetTexts.nodes, o.firstNode, o.lastNode))
      return usageError(*error);
  // The shard replaces firstNode and lastNode by its own part of the range, so every later use of
  // them, the connection bound included, sees only the shard's nodes.
  if (app.count("--shard") > 0) {
    fleet::Shard shard;
    if (auto error = cli::readShardOption(fleetTexts.shard, {o.firstNode, o.lastNode}, shard))
      return usageError(*error);
    o.shard = shard;
    const fleet::NodeRange own = fleet::ownRange(shard);
    o.firstNode = own.first;
    o.lastNode = own.last;
  }
  // The period the reader computes is dropped here; only the rate is kept, and nodePeriodUs
  // derives the period from it again.
  if (app.count("--rate") > 0) {
    double rate = 0;
    std::uint64_t periodUs = 0;
    if (auto error = cli::readRateOption(fleetTexts.rate, app.count("--period") > 0,
                                         fleetNodeCount(o), rate, periodUs))
      return usageError(*error);
    o.rate = rate;
  }
  if (auto error = cli::readClockOption(fleetTexts.clock, o.clock)) return usageError(*error);
  if (formatText == "text") {
    o.format = Format::kText;
  } else if (formatText == "jsonl") {
    o.format = Format::kJsonLines;
  } else if (formatText == "csv") {
    o.format = Format::kCsv;
  } else {
    return usageError("--format: unknown format " + shownValue(formatText) +
                      " (text, jsonl or csv)");
  }
  // A template's records are compact JSON, one a line, and are not matched: the other formats and
  // the criteria belong to the built-in data set. Both are refused before the file is read.
  if (app.count("--template") > 0) {
    // Only an explicit --format other than jsonl is refused; without --format the default text is
    // overwritten with JSON Lines below.
    if (app.count("--format") > 0 && o.format != Format::kJsonLines)
      return usageError("--format: " + shownValue(formatText) +
                        " with --template: a template's records are JSON Lines (jsonl, the "
                        "default with --template)");
    if (app.count("--criterion") > 0)
      return usageError(
          "--criterion: with --template: a template's records are not matched, so nothing is "
          "notified");
    if (auto error = cli::readTemplateOption(fleetTexts.templateFile, o.recordTemplate))
      return usageError(*error);
    o.templatePath = fleetTexts.templateFile;
    o.format = Format::kJsonLines;
  }
  // Read after --template has forced JSON Lines, so --crlf with a template and no --format is
  // refused too.
  if (app.count("--crlf") > 0) {
    if (o.format != Format::kCsv) return usageError("--crlf: only with --format csv");
    o.csvLineEnd = CsvLineEnd::kCrLf;
  }
  if (auto error = cli::readSubscriptionOptions(fleetTexts.criteria, fleetTexts.subscriber,
                                                o.criteria, o.subscriber))
    return usageError(*error);
  if (auto error =
          mqtt::readMqttOptions(app, mqttTexts, mqtt::MqttRole::kPublisher, o.subscriber, o.mqtt))
    return usageError(*error);
  // Each shard's clients get its tag as a suffix, so shards started with the same --client-id do
  // not share an ID.
  if (o.shard) {
    if (auto error = cli::checkShardedName("--client-id", o.mqtt.clientId, *o.shard))
      return usageError(*error);
    o.mqtt.clientIdSuffix = "." + fleet::shardTag(*o.shard);
  }
  // With both options given and no --mqtt, --connections is the one named, since it is tested
  // first.
  if ((app.count("--connections") > 0 || app.count("--connect-rate") > 0) && !o.mqtt.enabled())
    return usageError(
        std::string(app.count("--connections") > 0 ? "--connections" : "--connect-rate") +
        ": only with --mqtt");
  if (app.count("--source-address") > 0) {
    if (!o.mqtt.enabled()) return usageError("--source-address: only with --mqtt");
    if (auto error = SourceAddresses::parse(sourceText, o.sources))
      return usageError("--source-address: " + *error);
  }
  // From 1 to the node count: by the help's mapping (j - FIRST) mod C + 1, more connections than
  // nodes would leave some without a node.
  if (app.count("--connections") > 0) {
    const auto connections = cli::parseWholeNumber(connectionsText, fleet::kMaxNode);
    if (!connections || *connections == 0 || *connections > nodeCount(o))
      return usageError("--connections: " + shownValue(connectionsText) +
                        " is not a whole number from 1 to the " + std::to_string(nodeCount(o)) +
                        " nodes of --nodes");
    o.connections = static_cast<std::uint32_t>(*connections);
  }
  if (o.mqtt.enabled()) {
    // Needs room for the connections plus kReservedDescriptors. With a limit of L, at most L -
    // kReservedDescriptors connections pass; a limit below the reserve refuses even one, and the
    // message then offers 0. The reserve is compared first, so the subtraction cannot wrap.
    const std::uint64_t limit = raiseOpenFileLimit();
    if (limit < kReservedDescriptors || o.connections > limit - kReservedDescriptors)
      return usageError(
          "--connections: " + std::to_string(o.connections) +
          " connections need more open files than the limit of " + std::to_string(limit) +
          " allows (its hard limit, less " + std::to_string(kReservedDescriptors) +
          " kept for other files); raise it with ulimit -Hn, or give at most " +
          std::to_string(limit > kReservedDescriptors ? limit - kReservedDescriptors : 0));
  }
  // Before any data set: an address the machine does not have would fail every connection.
  if (!o.sources.empty()) {
    // Run after --connections, since both checks take the final connection count.
    if (auto error = o.sources.checkFamilies(o.mqtt, o.connections))
      return usageError("--source-address: " + *error);
    if (auto error = o.sources.checkBindable(o.connections))
      return usageError("--source-address: " + *error);
  }
  if (app.count("--connect-rate") > 0) {
    const auto rate = cli::parseDecimal(connectRateText);
    // Written as negated comparisons so that NaN, which fails every comparison, is refused along
    // with values out of range.
    if (!rate || !(*rate > 0) || !(*rate <= 1e6))
      return usageError("--connect-rate: " + shownValue(connectRateText) +
                        " is not a decimal number of connections a second above 0 and at most "
                        "1000000");
    o.connectRate = *rate;
  }
  if (app.count("--report") > 0) {
    // An empty name is refused here, before any data set is made.
    if (reportText.empty()) return usageError("--report: an empty file name");
    // Every shard's processes may run the same arguments: the reports of a split must not take
    // one another's place on a shared volume, as the checker's results do not.
    o.reportPath = o.shard ? fleet::shardFileName(reportText, *o.shard) : reportText;
  }
  if (auto error = metrics::readMetricsOptions(app, metricsTexts, o.metrics))
    return usageError(*error);
  // Any text but jsonl and text is refused; text leaves progressJson at its default.
  if (progressFormatText == "jsonl") {
    o.progressJson = true;
  } else if (progressFormatText != "text") {
    return usageError("--progress-format: unknown format " + shownValue(progressFormatText) +
                      " (text or jsonl)");
  }
  o.json = o_json;
  // Checked last, once the format, --mqtt and the shard's node range are settled: with text or CSV
  // on standard output, more than one node is refused.
  if (nodeCount(o) > 1 && !o.mqtt.enabled() && o.format != Format::kJsonLines)
    return usageError("--nodes: " + std::string(o.format == Format::kText ? "text" : "csv") +
                      " takes one node; several nodes take --format jsonl or --mqtt");
  return c;
}

}  // namespace sensornet::feed
