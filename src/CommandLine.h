#ifndef SENSORNET_COMMANDLINE_H_
#define SENSORNET_COMMANDLINE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Matching.h"

// What the command lines of sensornet-feed and sensornet-check share: how a value is shown in an
// error, how whole numbers and the subscription's texts are read, and the text of a usage error.
// The options themselves are declared with CLI11 by each program.
namespace sensornet {

// `value` in single quotes as a terminal can show it: printable ASCII as it is, every other byte
// (control characters, each byte of a multi-byte or broken sequence) as \xHH. Past 200 bytes the
// rest is cut and "..." follows the closing quote.
std::string shownValue(std::string_view value);

// A whole number written with decimal digits only, at most `max`; empty for anything else: an
// empty text, a sign, blanks, an exponent, trailing text, a value above `max` or beyond 64 bits.
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max);

// The two lines of a usage error: "<program>: error: <what>" and "try --help".
std::string usageErrorText(std::string_view program, std::string_view what);

// CLI11's message for an error it raised while parsing, in the programs' words where they can be
// clearer ("unknown option or unexpected argument: --x", "--seed: a value is missing"), without
// the program's name in front.
std::string describeParseError(const std::exception& error, std::string_view program);

// The subscription a command line gives: `given` holds the --criterion values in order, for
// slots 0, 1 and 2, slots not given holding the default criterion "xxxx"; with none given the
// criteria are the program's own three. `subscriber` is the --subscriber value. On success the
// texts are stored in `criteria` and `subscriberOut`; otherwise the returned text names the option
// and the value: a fourth criterion, or a text that is not valid UTF-8 or longer than `maxText`.
std::optional<std::string> readSubscriptionOptions(const std::vector<std::string>& given,
                                                   const std::string& subscriber,
                                                   std::size_t maxText, Criteria& criteria,
                                                   std::string& subscriberOut);

}  // namespace sensornet

#endif  // SENSORNET_COMMANDLINE_H_
