#include "CheckOptions.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "CommandLine.h"

#ifndef SENSORNET_VERSION
#error "SENSORNET_VERSION must be defined by the build"
#endif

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
  app.get_formatter()->column_width(26);
  app.set_help_flag("--help", "print this help and exit");
  bool version = false;
  app.add_flag("--version", version, "print the version and exit")->disable_flag_override();

  std::string seedText;
  std::string formatText = "text";
  std::vector<std::string> criteria;
  std::string subscriber(kProgramSubscriber);
  std::string file;
  app.add_option("--seed", seedText,
                 "seed of the capture, 0 to 4294967295 (default: recovered from the first "
                 "complete report, or the first record's)")
      ->type_name("N");
  app.add_option("--format", formatText,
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
  app.add_option("FILE", file, "the capture; - or none: standard input");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CheckCommandLine c;
    c.action = CheckCommandLine::Action::kPrint;
    c.text = app.help();
    return c;
  } catch (const CLI::ParseError& e) {
    return usageError(describeParseError(e, kProgram));
  }
  if (version) {
    CheckCommandLine c;
    c.action = CheckCommandLine::Action::kPrint;
    c.text = std::string(kProgram) + " " SENSORNET_VERSION "\n";
    return c;
  }

  CheckCommandLine c;
  CheckOptions& o = c.options;
  if (app.count("--seed") > 0) {
    const auto seed = parseWholeNumber(seedText, std::numeric_limits<std::uint32_t>::max());
    if (!seed)
      return usageError("--seed: " + shownValue(seedText) +
                        " is not a whole number from 0 to 4294967295");
    o.settings.seed = static_cast<std::uint32_t>(*seed);
  }
  if (formatText == "text") {
    o.format = CheckOptions::Format::kText;
  } else if (formatText == "jsonl") {
    o.format = CheckOptions::Format::kJsonLines;
  } else {
    return usageError("--format: unknown format " + shownValue(formatText) + " (text or jsonl)");
  }
  if (auto error = readSubscriptionOptions(criteria, subscriber, CheckOptions::kMaxText,
                                           o.settings.criteria, o.settings.subscriber))
    return usageError(*error);
  if (file != "-") o.file = file;
  return c;
}

}  // namespace sensornet
