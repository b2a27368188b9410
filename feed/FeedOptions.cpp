#include "FeedOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "MqttOptions.h"
#include "Subscription.h"
#include "Utf8.h"

#ifndef SENSORNET_VERSION
#error "SENSORNET_VERSION must be defined by the build"
#endif

namespace sensornet::feed {
namespace {

constexpr std::string_view kProgram = "sensornet-feed";

// `value` as it can be shown on a terminal: printable ASCII as it is, every other byte (control
// characters, any byte of a multi-byte or broken sequence) as \xHH.
std::string shown(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "'";
  for (const char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20U && u < 0x7FU) {
      text += ch;
    } else {
      text += "\\x";
      text += kHex[u >> 4U];
      text += kHex[u & 0xFU];
    }
  }
  text += '\'';
  return text;
}

// A whole number of decimal digits only, at most `max`; none for anything else (empty, a sign,
// an exponent, blanks, trailing text, overflow).
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

CommandLine usageError(const std::string& what) {
  CommandLine c;
  c.action = CommandLine::Action::kUsageError;
  c.text = std::string(kProgram) + ": error: " + what + "\ntry --help\n";
  return c;
}

// CLI11's own messages, in the feed's words where they can be clearer.
std::string describe(const CLI::ParseError& e) {
  std::string message = e.what();
  const std::string prefix = std::string(kProgram) + ": ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // "The following argument(s) were not expected: x y"
    const std::size_t colon = message.find(": ");
    if (colon != std::string::npos)
      return "unknown option or unexpected argument: " + message.substr(colon + 2);
  }
  const std::size_t missing = message.find(" required ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && missing != std::string::npos &&
      message.size() >= 8 && message.compare(message.size() - 8, 8, " missing") == 0) {
    // "--seed: 1 required N missing"
    return message.substr(0, message.find(':')) + ": a value is missing";
  }
  return message;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "The data sets of sensornet on demand: a chosen seed, any pace, replayable stamps,\n"
      "as sensornet's text, JSON Lines or CSV.",
      std::string(kProgram)};
  app.get_formatter()->column_width(26);
  app.set_help_flag("--help", "print this help and exit");
  bool version = false;
  app.add_flag("--version", version, "print the version and exit")->disable_flag_override();

  std::string seedText;
  std::string countText;
  std::string periodText;
  std::string clockText = "real";
  std::string formatText = "text";
  std::vector<std::string> criteria;
  std::string subscriber(kProgramSubscriber);
  app.add_option("--seed", seedText,
                 "seed of the generator, 0 to 4294967295 (default: the calendar time in whole "
                 "seconds, as sensornet)")
      ->type_name("N");
  app.add_option("--count", countText, "stop after N data sets and exit 0 (default: no end)")
      ->type_name("N");
  app.add_option("--period", periodText,
                 "milliseconds from one data set to the next, 0 to 86400000, 0 = no pause "
                 "(default: 1000)")
      ->type_name("MS");
  app.add_option("--clock", clockText,
                 "stamp data set i with the system clock (real) or with SEED*1000 + i*step ms "
                 "since 1970, step = the period or 1000 when it is 0 (virtual) (default: real)")
      ->type_name("real|virtual");
  app.add_option("--format", formatText,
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
  MqttOptionTexts mqttTexts;
  addMqttOptions(app, mqttTexts);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CommandLine c;
    c.action = CommandLine::Action::kPrint;
    c.text = app.help();
    return c;
  } catch (const CLI::ParseError& e) {
    return usageError(describe(e));
  }
  if (version) {
    CommandLine c;
    c.action = CommandLine::Action::kPrint;
    c.text = std::string(kProgram) + " " SENSORNET_VERSION "\n";
    return c;
  }

  CommandLine c;
  FeedOptions& o = c.options;
  if (app.count("--seed") > 0) {
    const auto seed = wholeNumber(seedText, std::numeric_limits<std::uint32_t>::max());
    if (!seed)
      return usageError("--seed: " + shown(seedText) +
                        " is not a whole number from 0 to 4294967295");
    o.seed = static_cast<std::uint32_t>(*seed);
  }
  if (app.count("--count") > 0) {
    o.count = wholeNumber(countText, std::numeric_limits<std::uint64_t>::max());
    if (!o.count)
      return usageError("--count: " + shown(countText) +
                        " is not a whole number from 0 to 18446744073709551615");
  }
  if (app.count("--period") > 0) {
    const auto period = wholeNumber(periodText, kMaxPeriodMs);
    if (!period)
      return usageError("--period: " + shown(periodText) +
                        " is not a whole number of milliseconds from 0 to 86400000");
    o.periodMs = static_cast<std::uint32_t>(*period);
  }
  if (clockText == "real") {
    o.clock = Clock::kReal;
  } else if (clockText == "virtual") {
    o.clock = Clock::kVirtual;
  } else {
    return usageError("--clock: unknown clock " + shown(clockText) + " (real or virtual)");
  }
  if (formatText == "text") {
    o.format = Format::kText;
  } else if (formatText == "jsonl") {
    o.format = Format::kJsonLines;
  } else if (formatText == "csv") {
    o.format = Format::kCsv;
  } else {
    return usageError("--format: unknown format " + shown(formatText) + " (text, jsonl or csv)");
  }
  if (criteria.size() > o.criteria.size())
    return usageError("--criterion: " + shown(criteria[o.criteria.size()]) +
                      " is a fourth criterion; there are three slots");
  const Subscription empty;  // its criteria fill the slots not given
  for (std::size_t slot = 0; slot < o.criteria.size() && !criteria.empty(); ++slot) {
    if (slot >= criteria.size()) {
      o.criteria[slot] = empty.criteria()[slot];
      continue;
    }
    if (!isValidUtf8(criteria[slot]))
      return usageError("--criterion: " + shown(criteria[slot]) + " is not valid UTF-8");
    o.criteria[slot] = criteria[slot];
  }
  if (!isValidUtf8(subscriber))
    return usageError("--subscriber: " + shown(subscriber) + " is not valid UTF-8");
  o.subscriber = subscriber;
  if (auto error = readMqttOptions(app, mqttTexts, o.subscriber, o.mqtt)) return usageError(*error);
  return c;
}

}  // namespace sensornet::feed
