// SPDX-License-Identifier: MIT
#include "CheckOptions.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "CommandLine.h"

namespace sensornet {

namespace {

constexpr std::string_view kProgram = "sensornet-check";

CheckCommandLine usageError(const std::string& what) {
  CheckCommandLine c;
  c.action = CheckCommandLine::Action::kUsageError;
  c.text = usageErrorText(kProgram, what);
  return c;
}

}  // namespace

CheckCommandLine parseCheckCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "Proves that a capture of sensornet or sensornet-feed is whole, untorn and genuine,\n"
      "or shows the first line where it is not. Exit 0 with a summary line, 1 at the first\n"
      "difference, 2 for a usage error or an unreadable FILE.",
      std::string(kProgram)};
  addHelpAndVersion(app);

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
  app.add_option("FILE", file, "the capture; - or none: standard input");

  if (const auto early = parseArguments(app, argc, argv, kProgram)) {
    CheckCommandLine c;
    c.action = early->usageError ? CheckCommandLine::Action::kUsageError
                                 : CheckCommandLine::Action::kPrint;
    c.text = early->text;
    return c;
  }

  CheckCommandLine c;
  CheckOptions& o = c.options;
  if (app.count("--seed") > 0)
    if (auto error = readSeedOption(seedText, o.settings.seed)) return usageError(*error);
  if (formatText == "text") {
    o.format = CheckOptions::Format::kText;
  } else if (formatText == "jsonl") {
    o.format = CheckOptions::Format::kJsonLines;
  } else {
    return usageError("--format: unknown format " + shownValue(formatText) + " (text or jsonl)");
  }
  if (auto error =
          readSubscriptionOptions(criteria, subscriber, o.settings.criteria, o.settings.subscriber))
    return usageError(*error);
  if (clockText == "real") {
    o.settings.clock = CheckSettings::Clock::kReal;
  } else if (clockText == "virtual") {
    o.settings.clock = CheckSettings::Clock::kVirtual;
  } else {
    return usageError("--clock: unknown clock " + shownValue(clockText) + " (real or virtual)");
  }
  if (app.count("--period") > 0) {
    const auto period = parseWholeNumber(periodText, kMaxCheckPeriodMs);
    if (!period)
      return usageError("--period: " + shownValue(periodText) +
                        " is not a whole number of milliseconds from 0 to " +
                        std::to_string(kMaxCheckPeriodMs));
    o.settings.periodMs = static_cast<std::uint32_t>(*period);
  }
  if (app.count("--search-back") > 0) {
    const auto back = parseWholeNumber(searchBackText, kMaxSearchBackSeconds);
    if (!back)
      return usageError("--search-back: " + shownValue(searchBackText) +
                        " is not a whole number of seconds from 0 to " +
                        std::to_string(kMaxSearchBackSeconds));
    o.settings.searchBackSeconds = static_cast<std::uint32_t>(*back);
  }
  if (file != "-") o.file = file;
  return c;
}

}  // namespace sensornet
