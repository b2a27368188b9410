// SPDX-License-Identifier: MIT
#include "FeedOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "MqttOptions.h"

namespace sensornet::feed {
namespace {

constexpr std::string_view kProgram = "sensornet-feed";

CommandLine usageError(const std::string& what) {
  CommandLine c;
  c.action = CommandLine::Action::kUsageError;
  c.text = usageErrorText(kProgram, what);
  return c;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "The data sets of sensornet on demand: a chosen seed, any pace, replayable stamps,\n"
      "as sensornet's text, JSON Lines or CSV.",
      std::string(kProgram)};
  addHelpAndVersion(app);

  std::string seedText;
  std::string countText;
  std::string periodText;
  std::string clockText = "real";
  std::string formatText = "text";
  std::vector<std::string> criteria;
  std::string subscriber(kProgramSubscriber);
  app.add_option("-s,--seed", seedText,
                 "seed of the generator, 0 to 4294967295 (default: the calendar time in whole "
                 "seconds, as sensornet)")
      ->type_name("N");
  app.add_option("-n,--count", countText, "stop after N data sets and exit 0 (default: no end)")
      ->type_name("N");
  app.add_option("--period", periodText,
                 "milliseconds from one data set to the next, 0 to 86400000, 0 = no pause "
                 "(default: 1000)")
      ->type_name("MS");
  app.add_option("--clock", clockText,
                 "stamp data set i with the system clock (real) or with SEED*1000 + i*step ms "
                 "since 1970, step = the period or 1000 when it is 0 (virtual) (default: real)")
      ->type_name("real|virtual");
  app.add_option("-f,--format", formatText,
                 "sensornet's report and publication line, one JSON object per line, or CSV "
                 "with CR LF line ends (default: text)")
      ->type_name("text|jsonl|csv");
  app.add_option("--criterion", criteria,
                 "criteria slots 0, 1, 2 in order, up to three times; slots not given hold "
                 "\"xxxx\" (default: \"Acceleration > 3\", \"temperature > 24\", \"Pressure > "
                 "33\")")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_option("--subscriber", subscriber, "subscriber ID of the criteria (default: N3)")
      ->type_name("ID");
  app.add_flag("--crlf")
      ->description("CSV lines end in CR LF, the RFC 4180 form (default: LF)")
      ->disable_flag_override();
  MqttOptionTexts mqttTexts;
  addMqttOptions(app, mqttTexts);

  if (const auto early = parseArguments(app, argc, argv, kProgram)) {
    CommandLine c;
    c.action = early->usageError ? CommandLine::Action::kUsageError : CommandLine::Action::kPrint;
    c.text = early->text;
    return c;
  }

  CommandLine c;
  FeedOptions& o = c.options;
  if (app.count("--seed") > 0)
    if (auto error = readSeedOption(seedText, o.seed)) return usageError(*error);
  if (app.count("--count") > 0) {
    o.count = parseWholeNumber(countText, std::numeric_limits<std::uint64_t>::max());
    if (!o.count)
      return usageError("--count: " + shownValue(countText) +
                        " is not a whole number from 0 to 18446744073709551615");
  }
  if (app.count("--period") > 0) {
    const auto period = parseWholeNumber(periodText, kMaxPeriodMs);
    if (!period)
      return usageError("--period: " + shownValue(periodText) +
                        " is not a whole number of milliseconds from 0 to 86400000");
    o.periodMs = static_cast<std::uint32_t>(*period);
  }
  if (clockText == "real") {
    o.clock = Clock::kReal;
  } else if (clockText == "virtual") {
    o.clock = Clock::kVirtual;
  } else {
    return usageError("--clock: unknown clock " + shownValue(clockText) + " (real or virtual)");
  }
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
  if (app.count("--crlf") > 0) {
    if (o.format != Format::kCsv) return usageError("--crlf: only with --format csv");
    o.csvLineEnd = CsvLineEnd::kCrLf;
  }
  if (auto error = readSubscriptionOptions(criteria, subscriber, o.criteria, o.subscriber))
    return usageError(*error);
  if (auto error = readMqttOptions(app, mqttTexts, o.subscriber, o.mqtt)) return usageError(*error);
  return c;
}

}  // namespace sensornet::feed
