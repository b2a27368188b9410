// SPDX-License-Identifier: MIT
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "src/Fleet.h"
#include "src/Program.h"
#include "src/Subscription.h"
#include "src/Utf8.h"

#ifndef SENSORNET_VERSION
#error "SENSORNET_VERSION must be defined by the build"
#endif

namespace sensornet::cli {

void addHelpAndVersion(CLI::App& app) {
  app.get_formatter()->column_width(32);
  // Long only: -h is the broker's host, as in the MQTT tools people know.
  app.set_help_flag("--help", "print this help and exit");
  // disable_flag_override makes a value given to the flag, as "--version=1", a parse error instead
  // of a value the flag takes.
  app.add_flag("-V,--version")->description("print the version and exit")->disable_flag_override();
}

std::optional<EarlyExit> parseArguments(CLI::App& app, int argc, const char* const* argv,
                                        std::string_view program) {
  // CLI11 reports --help and every parse failure by throwing; each catch turns its case into the
  // text to print, so callers only test the returned EarlyExit.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{false, app.help()};
  } catch (const CLI::ExtrasError&) {
    // The words after an unknown option may be its value, a password typed on the command line
    // among them: when an unknown option is there, only the options are named.
    const std::vector<std::string> extras = app.remaining();
    std::string named;
    // Example: extras "--pasword=x" and "y" give anyOption true, so "y" is skipped and only
    // "--pasword" is named; extras "a" and "b" hold no option and are both named, as "a b".
    const bool anyOption = std::any_of(extras.begin(), extras.end(),
                                       [](const std::string& a) { return a.starts_with('-'); });
    for (const std::string& a : extras) {
      if (anyOption && !a.starts_with('-')) continue;
      // "--password=s3cret": the option without its value.
      named += (named.empty() ? "" : " ") + (anyOption ? a.substr(0, a.find('=')) : a);
    }
    // Handled here rather than by describeParseError, whose ExtrasError text keeps every extra
    // word, values included.
    return EarlyExit{true,
                     usageErrorText(program, "unknown option or unexpected argument: " + named)};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{true, usageErrorText(program, describeParseError(e, program))};
  }
  // Only reached after a parse without error, so --version beside a bad option still gives the
  // usage error; SENSORNET_VERSION must expand to a string literal, since it is joined to the
  // literals beside it at compile time.
  if (app.count("--version") > 0)
    return EarlyExit{false,
                     std::string(program) + " " SENSORNET_VERSION "\n" + std::string(kLicenceLine)};
  return std::nullopt;
}

std::optional<std::string> readSeedOption(std::string_view text,
                                          std::optional<std::uint32_t>& seed) {
  // The limit keeps the value within 32 bits, so the cast below loses nothing; "4294967296" and
  // "-1" are both refused.
  const auto value = parseWholeNumber(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return "--seed: " + shownValue(text) + " is not a whole number from 0 to 4294967295";
  seed = static_cast<std::uint32_t>(*value);
  return std::nullopt;
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
  // Any byte other than a digit refuses the text before from_chars sees it, so signs and blanks
  // never reach it; leading zeros pass, and "007" reads as 7.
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
  // rfind at position 0 only tests the start: "<program>: x" loses its prefix, and a message
  // without it stays whole.
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // "The following argument(s) were not expected: x y"
    const std::size_t colon = message.find(": ");
    if (colon != std::string::npos)
      return "unknown option or unexpected argument: " + message.substr(colon + 2);
  }
  const std::size_t missing = message.find(" required ");
  // Traced: "--seed: 1 required N missing" holds " required " and the ending, and its text up to
  // the first colon, "--seed", names the option.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      missing != std::string::npos && message.ends_with(" missing")) {
    // "--seed: 1 required N missing"
    return message.substr(0, message.find(':')) + ": a value is missing";
  }
  return message;
}

std::optional<std::string> readSubscriptionOptions(const std::vector<std::string>& given,
                                                   const std::string& subscriber,
                                                   Criteria& criteria, std::string& subscriberOut) {
  // UTF-8 is checked before the length, so a text that fails both is reported as not UTF-8;
  // `option` carries its own ": " so that it runs straight into the shown value.
  const auto invalid = [](std::string_view option,
                          const std::string& text) -> std::optional<std::string> {
    if (!isValidUtf8(text)) return std::string(option) + shownValue(text) + " is not valid UTF-8";
    if (text.size() > kMaxSubscriptionText)
      return std::string(option) + shownValue(text) + " is longer than " +
             std::to_string(kMaxSubscriptionText) + " bytes";
    return std::nullopt;
  };
  // criteria.size() is the slot count, so the first value past the slots is the one named and
  // shown.
  if (given.size() > criteria.size())
    return "--criterion: " + shownValue(given[criteria.size()]) +
           " is a fourth criterion; there are three slots";
  // Every text is checked before anything is stored, so on an error `criteria` and `subscriberOut`
  // stay as they were.
  for (const std::string& text : given)
    if (auto error = invalid("--criterion: ", text)) return error;
  if (auto error = invalid("--subscriber: ", subscriber)) return error;

  if (given.empty()) {
    criteria = programCriteria();
  } else {
    const Subscription empty;  // its criteria fill the slots not given
    // Example: `given` holding only "a" puts "a" in slot 0 and the default Subscription's criteria
    // in every later slot.
    for (std::size_t slot = 0; slot < criteria.size(); ++slot)
      criteria[slot] = slot < given.size() ? given[slot] : empty.criteria()[slot];
  }
  subscriberOut = subscriber;
  return std::nullopt;
}

bool parseNodeRange(std::string_view text, std::uint32_t& first, std::uint32_t& last) {
  const std::size_t dash = text.find('-');
  // Without a dash the low end is "1": "5" reads as 1 to 5 and "3-7" as 3 to 7; "-5" and "3-"
  // leave an empty side, and "1-2-3" a high side with a dash, so all three are refused.
  const auto low = parseWholeNumber(dash == std::string_view::npos ? "1" : text.substr(0, dash),
                                    fleet::kMaxNode);
  const auto high = parseWholeNumber(dash == std::string_view::npos ? text : text.substr(dash + 1),
                                     fleet::kMaxNode);
  if (!low || !high || *low == 0 || *low > *high) return false;
  first = static_cast<std::uint32_t>(*low);
  last = static_cast<std::uint32_t>(*high);
  return true;
}

std::optional<double> parseDecimal(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  // Without a point the fraction is taken as "0", so "12" passes; with a point both sides need a
  // digit, which refuses "1." and ".5".
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  double value = 0;
  // chars_format::fixed keeps from_chars to the plain form the digit checks allowed, with no
  // exponent.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // A whole part too large for a double, hundreds of digits long, gives result_out_of_range and is
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace sensornet::cli
