// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CLI_COMMANDLINE_H_
#define SENSORNET_CLI_COMMANDLINE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/Matching.h"
#include "src/ShownText.h"

namespace CLI {
class App;
}

// What the command lines of sensornet-feed and sensornet-check share: the --help and --version
// flags and the parse that answers them, how a value is shown in an error, how whole numbers, the
// seed and the subscription's texts are read, and the text of a usage error. The options
// themselves are declared with CLI11 by each program.
namespace sensornet::cli {

// The line --version prints after "<program> <version>".
inline constexpr std::string_view kLicenceLine =
    "Copyright (c) 2026 The sensornet developers. MIT License: see LICENSE, or\n"
    "/usr/share/doc/sensornet/copyright where the package is installed.\n";

// Adds --help and -V/--version to `app` and sets its help layout. Call it before adding the
// program's own options, so that they come first in the help.
void addHelpAndVersion(CLI::App& app);

// What to print instead of running: the help or "<program> <version>" and the licence line
// (on standard output, exit
// 0), or a usage error (usageErrorText, on standard error, exit 2).
struct EarlyExit {
  bool usageError;
  std::string text;
};

// Parses `argv` with `app`, which addHelpAndVersion prepared. Returns what to print for --help,
// --version or a parse error; none when the options were read and the program goes on.
std::optional<EarlyExit> parseArguments(CLI::App& app, int argc, const char* const* argv,
                                        std::string_view program);

// Reads the --seed value `text`, 0 to 4294967295, into `seed`; otherwise returns the error text.
std::optional<std::string> readSeedOption(std::string_view text,
                                          std::optional<std::uint32_t>& seed);

// A whole number written with decimal digits only, at most `max`; empty for anything else: an
// empty text, a sign, blanks, an exponent, trailing text, a value above `max` or beyond 64 bits.
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max);

// Reads a --nodes value: "N" as nodes 1 to N, or "FIRST-LAST"; false (and `first`, `last` as they
// were) unless 1 <= FIRST <= LAST <= fleet::kMaxNode, each in plain digits.
bool parseNodeRange(std::string_view text, std::uint32_t& first, std::uint32_t& last);

// A plain decimal "12" or "0.5": digits, optionally a point and at least one digit; none for
// anything else (a sign, an exponent, blanks, "1.", ".5").
std::optional<double> parseDecimal(std::string_view text);

// The two lines of a usage error: "<program>: error: <what>" and "try --help".
std::string usageErrorText(std::string_view program, std::string_view what);

// CLI11's message for an error it raised while parsing, in the programs' words where they can be
// clearer ("unknown option or unexpected argument: --x", "--seed: a value is missing"), without
// the program's name in front.
std::string describeParseError(const std::exception& error, std::string_view program);

// The longest criterion or subscriber ID either program takes, in bytes: far more than any real
// one, and it keeps a rendered publication (report and publication line) and a JSON record, even
// with every byte escaped, well within what the checker compares in one window, so that every
// capture the feed writes can be checked.
inline constexpr std::size_t kMaxSubscriptionText = 4096;

// The subscription a command line gives: `given` holds the --criterion values in order, for
// slots 0, 1 and 2, slots not given holding the default criterion "xxxx"; with none given the
// criteria are the program's own three. `subscriber` is the --subscriber value. On success the
// texts are stored in `criteria` and `subscriberOut`; otherwise the returned text names the option
// and the value: a fourth criterion, or a text that is not valid UTF-8 or longer than
// kMaxSubscriptionText.
std::optional<std::string> readSubscriptionOptions(const std::vector<std::string>& given,
                                                   const std::string& subscriber,
                                                   Criteria& criteria, std::string& subscriberOut);

}  // namespace sensornet::cli

#endif  // SENSORNET_CLI_COMMANDLINE_H_
