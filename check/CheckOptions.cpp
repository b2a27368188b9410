// SPDX-License-Identifier: MIT
#include "check/CheckOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "check/Diagnostic.h"
#include "check/TemplateOptions.h"
#include "cli/CommandLine.h"
#include "cli/FleetOptions.h"
#include "src/Fleet.h"

namespace sensornet::check {

namespace {

// Every refused value or combination returns through here, so the caller sees action kUsageError
// and the two-line text and exits 2.
CheckCommandLine usageError(const std::string& what) {
  CheckCommandLine c;
  c.action = CheckCommandLine::Action::kUsageError;
  c.text = cli::usageErrorText(kProgram, what);
  return c;
}

}  // namespace

CheckCommandLine parseCheckCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "Proves that a capture of sensornet or sensornet-feed is whole, untorn and genuine,\n"
      "or shows the first line where it is not. Exit 0 with a summary line, 1 at the first\n"
      "difference, 2 for a usage error or an unreadable FILE. With --keep-going (jsonl), counts\n"
      "what became of every data set of a fleet instead: exit 0 when nothing is missing or\n"
      "corrupt and every notification is right, 1 otherwise. With --mqtt, the same counting\n"
      "live, subscribed at a broker, until --count, --duration, --idle-timeout or a signal.",
      std::string(kProgram)};
  cli::addHelpAndVersion(app);

  // The fleet's shared options are registered here with their raw texts in fleetTexts; they are
  // validated only after parsing, each by its own cli reader, so the error can name the option and
  // show the value.
  cli::FleetOptionTexts fleetTexts;
  cli::addFleetOptions(app, fleetTexts);
  // Defaults to "text", so the single-stream report check is chosen unless --format is given; a
  // template alone later switches it to jsonl.
  std::string formatText = "text";
  std::string file;
  std::string searchBackText;
  app.add_option("-f,--format", formatText,
                 "sensornet's reports (text) or sensornet-feed --format jsonl records (jsonl) "
                 "(default: text)")
      ->type_name("text|jsonl");
  app.add_option("--search-back", searchBackText,
                 "without --seed, try the seeds of this many seconds before the first stamp, 0 "
                 "to 86400 (default: 600)")
      ->type_name("S");
  bool keepGoing = false;
  bool strict = false;
  bool json = false;
  bool progress = false;
  bool notifications = false;
  std::string countText;
  std::string threadsText;
  app.add_flag("--keep-going", keepGoing,
               "jsonl only: count every record of a fleet (verified, missing, duplicates, out of "
               "order, corrupt) instead of stopping at the first difference; exit 1 when any is "
               "missing or corrupt");
  app.add_option("--count", countText,
                 "with --keep-going: data sets per node; every seq below it of every node must "
                 "come (default: none, only the gaps between a node's lowest and highest seq)")
      ->type_name("N");
  app.add_flag("--strict", strict,
               "with --keep-going: duplicates and records out of order fail the check too");
  app.add_option("--threads", threadsText,
                 "with --keep-going: worker threads, 0 to 256, 0 = one per core (default: 0)")
      ->type_name("N");
  app.add_flag("--json", json,
               "with --keep-going: the summary as one JSON object on standard output");
  app.add_flag("--progress", progress,
               "with --keep-going: one progress line a second on standard error (default: only "
               "when standard error is a terminal)");
  app.add_flag("--notifications", notifications,
               "with --keep-going: the capture holds the notification payloads too; every "
               "matching data set's must be there (default: only when it holds any)");
  std::string resultFile;
  std::vector<std::string> merge;
  app.add_option("--result", resultFile,
                 "with --keep-going or --mqtt: write the run's result, for --merge, to FILE "
                 "(whole or not at all)")
      ->type_name("FILE");
  std::string reportFile;
  app.add_option("--report", reportFile,
                 "with --keep-going, --mqtt or --merge: at the end, the run as a self-contained "
                 "HTML report to look at in a browser, written to FILE (whole or not at all)")
      ->type_name("FILE");
  app.add_option("--merge", merge,
                 "one verdict and summary from the --result files of a fleet's shards (node "
                 "ranges apart, the same seed, count, clock and period)")
      ->type_name("FILE")
      ->expected(1, -1);
  // kThresholds and thresholdTexts are parallel arrays: entry i of one names the option whose text
  // is entry i of the other, and the reading loop below walks both with the same five indices.
  constexpr const char* kThresholds[] = {"--max-missing", "--max-p99", "--max-p999", "--min-rate",
                                         "--max-address-loss"};
  std::string thresholdTexts[5];
  app.add_option(
         kThresholds[0], thresholdTexts[0],
         "with --keep-going, --mqtt or --merge: allow up to LIMIT missing records (and "
         "notifications), a whole number N or a share P% of the data sets; more fails the run")
      ->type_name("LIMIT");
  app.add_option(kThresholds[1], thresholdTexts[1],
                 "live or --merge: fail when the latency's p99 is above MS milliseconds")
      ->type_name("MS");
  app.add_option(kThresholds[2], thresholdTexts[2],
                 "live or --merge: fail when the latency's p99.9 is above MS milliseconds")
      ->type_name("MS");
  app.add_option(kThresholds[3], thresholdTexts[3],
                 "with --keep-going, --mqtt or --merge: fail when fewer than R records a second "
                 "were received")
      ->type_name("R");
  app.add_option(kThresholds[4], thresholdTexts[4],
                 "with --subscribe-all or --merge: allow each address to lose up to LIMIT "
                 "records that another delivered, N or P% of the data sets; more fails the run "
                 "(default: reported only)")
      ->type_name("LIMIT");
  app.add_option("FILE", file, "the capture; - or none: standard input");
  // The --mqtt options are registered into `live` and read later by readLiveOptions, once FILE is
  // known.
  LiveOptionTexts live;
  addLiveOptions(app, live);
  metrics::MetricsOptionTexts metricsTexts;
  metrics::addMetricsOptions(app, metricsTexts, "Metrics (with --keep-going)");
  std::string progressFormatText = "text";
  app.add_option("--progress-format", progressFormatText,
                 "with --keep-going: the progress lines as text or one JSON object each "
                 "(default: text)")
      ->type_name("text|jsonl");

  // A value comes back only when parsing ends early, either with help or version text to print or
  // with a usage error; otherwise the options are read below.
  if (const auto early = cli::parseArguments(app, argc, argv, kProgram)) {
    CheckCommandLine c;
    c.action = early->usageError ? CheckCommandLine::Action::kUsageError
                                 : CheckCommandLine::Action::kPrint;
    c.text = early->text;
    return c;
  }

  // The action stays kCheck; every later path either returns `c` as it is or replaces it with
  // usageError.
  CheckCommandLine c;
  CheckOptions& o = c.options;
  // Read only when given, so without --seed o.settings.seed keeps its default, which is what lets
  // --search-back apply.
  if (app.count("--seed") > 0)
    if (auto error = cli::readSeedOption(fleetTexts.seed, o.settings.seed))
      return usageError(*error);
  if (formatText == "text") {
    o.format = CheckOptions::Format::kText;
  } else if (formatText == "jsonl") {
    o.format = CheckOptions::Format::kJsonLines;
  } else {
    return usageError("--format: unknown format " + shownValue(formatText) + " (text or jsonl)");
  }
  // Criteria, subscriber and clock are read whether given or not, so their readers also set the
  // defaults.
  if (auto error = cli::readSubscriptionOptions(fleetTexts.criteria, fleetTexts.subscriber,
                                                o.settings.criteria, o.settings.subscriber))
    return usageError(*error);
  if (auto error = cli::readClockOption(fleetTexts.clock, o.settings.clock))
    return usageError(*error);
  if (app.count("--period") > 0)
    if (auto error = cli::readPeriodOption(fleetTexts.period, o.settings.periodMs))
      return usageError(*error);
  if (app.count("--search-back") > 0) {
    // The bound is kMaxSearchBackSeconds: "600" gives 600, "90000" or "-1" is refused.
    const auto back = cli::parseWholeNumber(searchBackText, kMaxSearchBackSeconds);
    if (!back)
      return usageError("--search-back: " + shownValue(searchBackText) +
                        " is not a whole number of seconds from 0 to " +
                        std::to_string(kMaxSearchBackSeconds));
    o.settings.searchBackSeconds = static_cast<std::uint32_t>(*back);
  }
  // Both "-" and no FILE leave o.file empty, which withCapture takes as standard input.
  if (file != "-") o.file = file;
  // Only thresholds that were given are read into o.thresholds; the first refused value ends
  // parsing.
  for (std::size_t i = 0; i < 5; ++i)
    if (app.count(kThresholds[i]) > 0)
      if (auto error = readThreshold(kThresholds[i], thresholdTexts[i], o.thresholds))
        return usageError(*error);
  o.result = resultFile;
  // An absent --result leaves the name empty (no file), so an explicit empty name must be refused
  // here to stay distinct from that.
  if (app.count("--result") > 0 && resultFile.empty())
    return usageError("--result: the file's name is empty");
  o.report = reportFile;
  if (app.count("--report") > 0 && reportFile.empty())
    return usageError("--report: the file's name is empty");
  // A merge takes the fleet's shape from the result files, so any option that describes the input
  // or the fleet is refused; --strict, --json, the thresholds and --report carry over, and
  // keepGoing stays false.
  if (!merge.empty()) {
    for (const char* name :
         {"FILE", "--mqtt", "--keep-going", "--result", "--nodes", "--count", "--seed", "--clock",
          "--period", "--rate", "--threads", "--notifications", "--progress", "--criterion",
          "--subscriber", "--format", "--search-back", "--shard", "--subscribe-all"})
      if (app.count(name) > 0)
        return usageError(std::string("--merge takes no ") + name +
                          ": the results hold the fleet and what was checked");
    o.merge = merge;
    o.fleet.strict = strict;
    o.json = json;
    return c;
  }

  // Live options are read before keepGoing is decided, because o.live.enabled() is one of the
  // things that turns it on.
  if (auto error = readLiveOptions(app, live, file, o)) return usageError(*error);
  // A template's records are a fleet's JSON Lines: --template counts them as --keep-going does.
  const bool templated = app.count("--template") > 0;
  // Only an absent --format is switched to jsonl; an explicit "text" with --template is refused
  // below.
  if (templated && app.count("--format") == 0) o.format = CheckOptions::Format::kJsonLines;
  o.keepGoing = keepGoing || o.live.enabled() || templated;
  // The single-stream check reads only `settings`, so any option that acts on fleet counting is
  // refused rather than ignored.
  if (!o.keepGoing) {
    for (const char* name :
         {"--nodes", "--shard", "--count", "--rate", "--strict", "--threads", "--json",
          "--progress", "--notifications", "--result", "--report", "--max-missing", "--max-p99",
          "--max-p999", "--min-rate", "--metrics", "--metrics-linger", "--progress-format"})
      if (app.count(name) > 0)
        return usageError(std::string(name) +
                          " needs --keep-going (the check without it stops at the first "
                          "difference of one stream)");
    return c;
  }
  // The message names --template when it, not --keep-going, caused the counting.
  if (o.format != CheckOptions::Format::kJsonLines)
    return usageError(templated ? "--template takes --format jsonl (a template's records are JSON "
                                  "Lines)"
                                : "--keep-going takes --format jsonl (a fleet's records)");
  if (app.count("--search-back") > 0)
    return usageError(
        "--search-back has no use with --keep-going: the seed comes from --seed or the first "
        "record");
  // The fleet settings copy seed, criteria, subscriber and clock from `settings`, so those must
  // all be read before this point.
  FleetCheckSettings& f = o.fleet;
  f.seed = o.settings.seed;
  f.criteria = o.settings.criteria;
  f.subscriber = o.settings.subscriber;
  f.clock = o.settings.clock;
  f.strict = strict;
  f.notifications = notifications;
  o.json = json;
  o.progress = progress;
  if (app.count("--nodes") > 0)
    if (auto error = cli::readNodesOption(fleetTexts.nodes, f.firstNode, f.lastNode))
      return usageError(*error);
  // Taken before --shard narrows firstNode..lastNode, so it counts the whole fleet: --nodes 1-100
  // gives 100 even when the shard owns only 25, and the rate below is divided over all of them.
  const std::uint32_t fleetNodes = f.lastNode - f.firstNode + 1;
  if (app.count("--shard") > 0) {
    fleet::Shard shard;
    // The shard is checked against the full node range, then its own range replaces firstNode and
    // lastNode.
    if (auto error = cli::readShardOption(fleetTexts.shard, {f.firstNode, f.lastNode}, shard))
      return usageError(*error);
    f.shard = shard;
    const fleet::NodeRange own = fleet::ownRange(shard);
    f.firstNode = own.first;
    f.lastNode = own.last;
    // Every shard's pods may run the same arguments: their names must differ by the shard.
    if (auto error = cli::checkShardedName("--client-id", o.live.mqtt.clientId, shard))
      return usageError(*error);
    if (auto error = cli::checkShardedName("--session", o.live.session, shard))
      return usageError(*error);
    // The same tag suffixes the client id, the session when one is given, and the result and
    // report file names, so shards started with the same arguments keep apart.
    const std::string tag = "." + fleet::shardTag(shard);
    o.live.mqtt.clientIdSuffix = tag;
    if (!o.live.session.empty()) o.live.session += tag;
    if (!o.result.empty()) o.result = fleet::shardFileName(o.result, shard);
    if (!o.report.empty()) o.report = fleet::shardFileName(o.report, shard);
  }
  if (app.count("--count") > 0)
    if (auto error = cli::readCountOption(countText, f.count)) return usageError(*error);
  // The default from --period: 1000 ms gives 1,000,000 us; --rate may overwrite it next.
  f.periodUs = std::uint64_t{o.settings.periodMs} * 1000;
  if (app.count("--rate") > 0) {
    double rate = 0;
    // The whole fleet's rate: each node's period is that of the fleet, sharded or not.
    if (auto error = cli::readRateOption(fleetTexts.rate, app.count("--period") > 0, fleetNodes,
                                         rate, f.periodUs))
      return usageError(*error);
  }
  if (app.count("--threads") > 0) {
    // The bound is kMaxCheckThreads: "0" asks for one thread per core, "257" is refused.
    const auto threads = cli::parseWholeNumber(threadsText, kMaxCheckThreads);
    if (!threads)
      return usageError("--threads: " + shownValue(threadsText) +
                        " is not a whole number from 0 to " + std::to_string(kMaxCheckThreads));
    f.threads = static_cast<unsigned>(*threads);
  }
  if (auto error = metrics::readMetricsOptions(app, metricsTexts, o.metrics))
    return usageError(*error);
  // Only "jsonl" sets progressJson; "text" keeps the default and anything else is refused.
  if (progressFormatText == "jsonl") {
    o.progressJson = true;
  } else if (progressFormatText != "text") {
    return usageError("--progress-format: unknown format " + shownValue(progressFormatText) +
                      " (text or jsonl)");
  }
  // Runs after the shard tag has been added to the session and client id suffix, so it sees their
  // final values.
  finishLiveOptions(o);
  // The template is read last, with the format, fleet and shard settings in o already final.
  if (templated)
    if (auto error = readTemplateCheckOption(app, fleetTexts.templateFile, o))
      return usageError(*error);
  return c;
}

}  // namespace sensornet::check
