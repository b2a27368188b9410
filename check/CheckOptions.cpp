#include "CheckOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Subscription.h"
#include "Utf8.h"

#ifndef SENSORNET_VERSION
#error "SENSORNET_VERSION must be defined by the build"
#endif

namespace sensornet {

namespace {

constexpr std::string_view kProgram = "sensornet-check";

// `value` between quotes with every byte outside printable ASCII as \xNN.
std::string shown(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "'";
  for (const char ch : value.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20U && u < 0x7FU) {
      text += ch;
    } else {
      text += "\\x";
      text += kHex[u >> 4U];
      text += kHex[u & 0xFU];
    }
  }
  if (value.size() > 200) text += "...";
  text += '\'';
  return text;
}

CheckCommandLine usageError(const std::string& what) {
  CheckCommandLine c;
  c.action = CheckCommandLine::Action::kUsageError;
  c.text = std::string(kProgram) + ": error: " + what + " (try --help)\n";
  return c;
}

std::string describe(const CLI::ParseError& e) {
  std::string message = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::size_t colon = message.find(": ");
    if (colon != std::string::npos)
      return "unknown option or a second FILE: " + message.substr(colon + 2);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      message.find(" required ") != std::string::npos)
    return message.substr(0, message.find(':')) + ": a value is missing";
  return message;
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
    return usageError(describe(e));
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
    std::uint32_t seed = 0;
    const char* const end = seedText.data() + seedText.size();
    const auto [stop, error] = std::from_chars(seedText.data(), end, seed);
    if (seedText.empty() || seedText.find_first_not_of("0123456789") != std::string::npos ||
        error != std::errc() || stop != end)
      return usageError("--seed: " + shown(seedText) +
                        " is not a whole number from 0 to 4294967295");
    o.settings.seed = seed;
  }
  if (formatText == "text") {
    o.format = CheckOptions::Format::kText;
  } else if (formatText == "jsonl") {
    o.format = CheckOptions::Format::kJsonLines;
  } else {
    return usageError("--format: unknown format " + shown(formatText) + " (text or jsonl)");
  }
  if (criteria.size() > o.settings.criteria.size())
    return usageError("--criterion: " + shown(criteria[o.settings.criteria.size()]) +
                      " is a fourth criterion; there are three slots");
  const Subscription empty;  // its criteria fill the slots not given
  for (std::size_t slot = 0; slot < o.settings.criteria.size() && !criteria.empty(); ++slot) {
    if (slot >= criteria.size()) {
      o.settings.criteria[slot] = empty.criteria()[slot];
      continue;
    }
    if (!isValidUtf8(criteria[slot]))
      return usageError("--criterion: " + shown(criteria[slot]) + " is not valid UTF-8");
    if (criteria[slot].size() > CheckOptions::kMaxText)
      return usageError("--criterion: " + shown(criteria[slot]) + " is longer than 4096 bytes");
    o.settings.criteria[slot] = criteria[slot];
  }
  if (!isValidUtf8(subscriber))
    return usageError("--subscriber: " + shown(subscriber) + " is not valid UTF-8");
  if (subscriber.size() > CheckOptions::kMaxText)
    return usageError("--subscriber: " + shown(subscriber) + " is longer than 4096 bytes");
  o.settings.subscriber = subscriber;
  if (file != "-") o.file = file;
  return c;
}

}  // namespace sensornet
