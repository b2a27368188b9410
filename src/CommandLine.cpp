/*
 * Turns argv into either nothing or an early exit carrying text for the caller to print:
 * parseArguments runs the CLI11 parser and maps help, version and parse errors to an EarlyExit
 * whose first field is true only for a parse error. Parser messages are reworded by
 * describeParseError and framed by usageErrorText, and any user value quoted in a message passes
 * through shownValue, which keeps it printable and short. parseWholeNumber backs numeric options
 * such as --seed, and readSubscriptionOptions checks the criterion and subscriber texts before
 * filling every criterion slot. addHelpAndVersion must run on the app before parseArguments, which
 * counts the --version flag it adds.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>

#include "Program.h"
#include "Subscription.h"
#include "Utf8.h"

#ifndef SENSORNET_VERSION
#error "SENSORNET_VERSION must be defined by the build"
#endif

namespace sensornet {

void addHelpAndVersion(CLI::App& app) {
  app.get_formatter()->column_width(32);
  app.set_help_flag("-h,--help", "print this help and exit");
  // disable_flag_override rejects a value given to the flag, such as --version=false.
  app.add_flag("-V,--version")->description("print the version and exit")->disable_flag_override();
}

std::optional<EarlyExit> parseArguments(CLI::App& app, int argc, const char* const* argv,
                                        std::string_view program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{false, app.help()};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{true, usageErrorText(program, describeParseError(e, program))};
  }
  if (app.count("--version") > 0)
    return EarlyExit{false,
                     std::string(program) + " " SENSORNET_VERSION "\n" + std::string(kLicenceLine)};
  return std::nullopt;
}

std::optional<std::string> readSeedOption(std::string_view text,
                                          std::optional<std::uint32_t>& seed) {
  // The limit is 2^32 - 1, so the cast below loses nothing.
  const auto value = parseWholeNumber(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return "--seed: " + shownValue(text) + " is not a whole number from 0 to 4294967295";
  seed = static_cast<std::uint32_t>(*value);
  return std::nullopt;
}

// Keeps the first 200 bytes, writes each byte outside printable ASCII as \x and two hex digits (a
// tab is '\x09', "é" is '\xc3\xa9') and marks a cut with "...".
std::string shownValue(std::string_view value) {
  constexpr std::size_t kShown = 200;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "'";
  for (const char ch : value.substr(0, kShown)) {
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
  if (value.size() > kShown) text += "...";
  return text;
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
  // The digits-only check fails empty text, signs and spaces; "007" passes as 7, and from_chars
  // then rejects anything beyond 64 bits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::string usageErrorText(std::string_view program, std::string_view what) {
  std::string text(program);
  text += ": error: ";
  text += what;
  text += "\ntry --help\n";
  return text;
}

std::string describeParseError(const std::exception& error, std::string_view program) {
  std::string message = error.what();
  const std::string prefix = std::string(program) + ": ";
  // Strips a leading "program: " from CLI11's message, as usageErrorText puts the program name in
  // front again.
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // "The following argument(s) were not expected: x y"
    const std::size_t colon = message.find(": ");
    // Keeps the list after the first ": " of the extras message.
    if (colon != std::string::npos)
      return "unknown option or unexpected argument: " + message.substr(colon + 2);
  }
  const std::size_t missing = message.find(" required ");
  // Reduces the message to the option name before its first colon, so the example below becomes
  // "--seed: a value is missing".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      missing != std::string::npos && message.ends_with(" missing")) {
    // "--seed: 1 required N missing"
    return message.substr(0, message.find(':')) + ": a value is missing";
  }
  return message;
}

std::optional<std::string> readSubscriptionOptions(const std::vector<std::string>& given,
                                                   const std::string& subscriber,
                                                   std::size_t maxText, Criteria& criteria,
                                                   std::string& subscriberOut) {
  const auto invalid = [maxText](std::string_view option,
                                 const std::string& text) -> std::optional<std::string> {
    if (!isValidUtf8(text)) return std::string(option) + shownValue(text) + " is not valid UTF-8";
    if (text.size() > maxText)
      return std::string(option) + shownValue(text) + " is longer than " + std::to_string(maxText) +
             " bytes";
    return std::nullopt;
  };
  // Names the first text past the last slot.
  if (given.size() > criteria.size())
    return "--criterion: " + shownValue(given[criteria.size()]) +
           " is a fourth criterion; there are three slots";
  // Every text is checked before any slot is written, so on an error `criteria` and
  // `subscriberOut` are left as they were.
  for (const std::string& text : given)
    if (auto error = invalid("--criterion: ", text)) return error;
  if (auto error = invalid("--subscriber: ", subscriber)) return error;

  // With no --criterion every slot takes its program default; otherwise the given texts fill the
  // leading slots, and with two given, slot 2 takes a default Subscription's criterion.
  if (given.empty()) {
    for (std::size_t slot = 0; slot < criteria.size(); ++slot)
      criteria[slot] = kProgramCriteria[slot];
  } else {
    const Subscription empty;  // its criteria fill the slots not given
    for (std::size_t slot = 0; slot < criteria.size(); ++slot)
      criteria[slot] = slot < given.size() ? given[slot] : empty.criteria()[slot];
  }
  subscriberOut = subscriber;
  return std::nullopt;
}

}  // namespace sensornet
