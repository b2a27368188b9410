// SPDX-License-Identifier: MIT
#include "check/CheckOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "src/Fleet.h"

namespace sensornet::check {

namespace {

constexpr std::string_view kProgram = "sensornet-check";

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

  std::string seedText;
  std::string formatText = "text";
  std::vector<std::string> criteria;
  std::string subscriber(kProgramSubscriber);
  std::string file;
  std::string clockText = "real";
  std::string periodText;
  std::string searchBackText;
  app.add_option("-s,--seed", seedText,
                 "seed of the capture, 0 to 4294967295 (default: recovered from the first "
                 "complete report, or the first record's)")
      ->type_name("N");
  app.add_option("-f,--format", formatText,
                 "sensornet's reports (text) or sensornet-feed --format jsonl records (jsonl) "
                 "(default: text)")
      ->type_name("text|jsonl");
  app.add_option("--criterion", criteria,
                 "criteria slots 0, 1, 2 of the capture, up to three times; slots not given "
                 "hold \"xxxx\" (default: those of sensornet)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_option("--subscriber", subscriber, "subscriber ID of the capture (default: N3)")
      ->type_name("ID");
  app.add_option("--clock", clockText,
                 "how the capture was stamped: the system clock (real: sensornet, or the feed's "
                 "default) or sensornet-feed --clock virtual (virtual) (default: real)")
      ->type_name("real|virtual");
  app.add_option("--period", periodText,
                 "the pause between two generations of the capture in ms, 0 to 86400000, as the "
                 "feed's --period; 0: none (default: 1000, as sensornet)")
      ->type_name("MS");
  app.add_option("--search-back", searchBackText,
                 "without --seed, try the seeds of this many seconds before the first stamp, 0 "
                 "to 86400 (default: 600)")
      ->type_name("S");
  bool keepGoing = false;
  bool strict = false;
  bool json = false;
  bool progress = false;
  bool notifications = false;
  std::string nodesText;
  std::string countText;
  std::string rateText;
  std::string threadsText;
  app.add_flag("--keep-going", keepGoing,
               "jsonl only: count every record of a fleet (verified, missing, duplicates, out of "
               "order, corrupt) instead of stopping at the first difference; exit 1 when any is "
               "missing or corrupt");
  app.add_option("--nodes", nodesText,
                 "with --keep-going: the fleet as given to the feed, nodes N1 to NN or NFIRST to "
                 "NLAST, 1 to 1000000 (default: 1)")
      ->type_name("N|FIRST-LAST");
  app.add_option("--count", countText,
                 "with --keep-going: data sets per node; every seq below it of every node must "
                 "come (default: none, only the gaps between a node's lowest and highest seq)")
      ->type_name("N");
  app.add_option("--rate", rateText,
                 "with --keep-going: the feed's --rate, data sets per second over the fleet, "
                 "instead of --period")
      ->type_name("R");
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
  app.add_option("FILE", file, "the capture; - or none: standard input");
  LiveOptionTexts live;
  addLiveOptions(app, live);

  if (const auto early = cli::parseArguments(app, argc, argv, kProgram)) {
    CheckCommandLine c;
    c.action = early->usageError ? CheckCommandLine::Action::kUsageError
                                 : CheckCommandLine::Action::kPrint;
    c.text = early->text;
    return c;
  }

  CheckCommandLine c;
  CheckOptions& o = c.options;
  if (app.count("--seed") > 0)
    if (auto error = cli::readSeedOption(seedText, o.settings.seed)) return usageError(*error);
  if (formatText == "text") {
    o.format = CheckOptions::Format::kText;
  } else if (formatText == "jsonl") {
    o.format = CheckOptions::Format::kJsonLines;
  } else {
    return usageError("--format: unknown format " + shownValue(formatText) + " (text or jsonl)");
  }
  if (auto error = cli::readSubscriptionOptions(criteria, subscriber, o.settings.criteria,
                                                o.settings.subscriber))
    return usageError(*error);
  if (clockText == "real") {
    o.settings.clock = fleet::Clock::kReal;
  } else if (clockText == "virtual") {
    o.settings.clock = fleet::Clock::kVirtual;
  } else {
    return usageError("--clock: unknown clock " + shownValue(clockText) + " (real or virtual)");
  }
  if (app.count("--period") > 0) {
    const auto period = cli::parseWholeNumber(periodText, fleet::kMaxPeriodMs);
    if (!period)
      return usageError("--period: " + shownValue(periodText) +
                        " is not a whole number of milliseconds from 0 to " +
                        std::to_string(fleet::kMaxPeriodMs));
    o.settings.periodMs = static_cast<std::uint32_t>(*period);
  }
  if (app.count("--search-back") > 0) {
    const auto back = cli::parseWholeNumber(searchBackText, kMaxSearchBackSeconds);
    if (!back)
      return usageError("--search-back: " + shownValue(searchBackText) +
                        " is not a whole number of seconds from 0 to " +
                        std::to_string(kMaxSearchBackSeconds));
    o.settings.searchBackSeconds = static_cast<std::uint32_t>(*back);
  }
  if (file != "-") o.file = file;

  if (auto error = readLiveOptions(app, live, file, o)) return usageError(*error);
  o.keepGoing = keepGoing || o.live.enabled();
  if (!o.keepGoing) {
    for (const char* name : {"--nodes", "--count", "--rate", "--strict", "--threads", "--json",
                             "--progress", "--notifications"})
      if (app.count(name) > 0)
        return usageError(std::string(name) +
                          " needs --keep-going (the check without it stops at the first "
                          "difference of one stream)");
    return c;
  }
  if (o.format != CheckOptions::Format::kJsonLines)
    return usageError("--keep-going takes --format jsonl (a fleet's records)");
  if (app.count("--search-back") > 0)
    return usageError(
        "--search-back has no use with --keep-going: the seed comes from --seed or the first "
        "record");
  FleetCheckSettings& f = o.fleet;
  f.seed = o.settings.seed;
  f.criteria = o.settings.criteria;
  f.subscriber = o.settings.subscriber;
  f.clock = o.settings.clock;
  f.strict = strict;
  f.notifications = notifications;
  o.json = json;
  o.progress = progress;
  if (app.count("--nodes") > 0 && !cli::parseNodeRange(nodesText, f.firstNode, f.lastNode))
    return usageError("--nodes: " + shownValue(nodesText) +
                      " is not N or FIRST-LAST with 1 <= FIRST <= LAST <= 1000000");
  if (app.count("--count") > 0) {
    f.count = cli::parseWholeNumber(countText, std::numeric_limits<std::uint64_t>::max());
    if (!f.count)
      return usageError("--count: " + shownValue(countText) +
                        " is not a whole number from 0 to 18446744073709551615");
  }
  f.periodUs = std::uint64_t{o.settings.periodMs} * 1000;
  if (app.count("--rate") > 0) {
    if (app.count("--period") > 0)
      return usageError("--rate and --period both set the pace; give one of them");
    const std::uint32_t nodes = f.lastNode - f.firstNode + 1;
    const std::optional<double> rate = cli::parseDecimal(rateText);
    // The feed's own rule, so a rate the feed refuses is refused here too.
    const std::optional<std::uint64_t> periodUs =
        rate ? fleet::allowedPeriodUs(nodes, *rate) : std::nullopt;
    if (!periodUs)
      return usageError("--rate: " + shownValue(rateText) +
                        " is not a decimal number of data sets per second giving each of the " +
                        std::to_string(nodes) + " nodes a period from 1 us to one day");
    f.periodUs = *periodUs;
  }
  if (app.count("--threads") > 0) {
    const auto threads = cli::parseWholeNumber(threadsText, kMaxCheckThreads);
    if (!threads)
      return usageError("--threads: " + shownValue(threadsText) +
                        " is not a whole number from 0 to " + std::to_string(kMaxCheckThreads));
    f.threads = static_cast<unsigned>(*threads);
  }
  finishLiveOptions(o);
  return c;
}

}  // namespace sensornet::check
