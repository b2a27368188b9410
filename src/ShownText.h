// SPDX-License-Identifier: MIT
#ifndef SENSORNET_SHOWNTEXT_H_
#define SENSORNET_SHOWNTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sensornet {

// The most characters a diagnostic shows of one value between its quotes.
inline constexpr std::size_t kShownCharacters = 200;

// `value` between two `quote` characters, as any terminal shows it without being steered by it:
// printable ASCII as it is, except the backslash and `quote` (\\ and the quote after a backslash);
// \n, \r and \t by name; every other byte (control characters, each byte of a multi-byte or
// broken UTF-8 sequence) as \xHH in lower case. At most kShownCharacters characters stand between
// the quotes, an escape never split; when that cuts the value, "..." follows the closing quote.
// REQUIRES: `quote` is printable ASCII.
std::string shownText(std::string_view value, char quote);

// A command-line value in an error: shownText(value, '\'').
inline std::string shownValue(std::string_view value) { return shownText(value, '\''); }

// A piece of an input in a diagnostic: shownText(text, '"').
inline std::string quoted(std::string_view text) { return shownText(text, '"'); }

}  // namespace sensornet

#endif  // SENSORNET_SHOWNTEXT_H_
