// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEMPLATES_JSONTEXT_H_
#define SENSORNET_TEMPLATES_JSONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON tokens as RFC 8259 writes them, read where they stand (nothing is decoded): what the
// template parser, the readers of a received record and pathAt share.
namespace sensornet::templates::json {

// The deepest nesting of arrays and objects read; deeper is refused, so that no input exhausts
// the stack.
inline constexpr std::size_t kMaxDepth = 256;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::size_t skipSpace(std::string_view text, std::size_t at);

// The end of the string token whose opening quote is at `at` (one past its closing quote), or
// none when it is not one: a control character, a bad escape or no closing quote. `bad` is then
// where it went wrong.
std::optional<std::size_t> scanString(std::string_view text, std::size_t at, std::size_t& bad);
// The end of the number token at `at`, or none (`bad` where it went wrong).
std::optional<std::size_t> scanNumber(std::string_view text, std::size_t at, std::size_t& bad);

// One step from a value to one inside it: member `index` of an object, named `key` (its bytes as
// written, without the quotes), or element `index` of an array.
struct PathStep {
  bool member = false;
  std::uint32_t index = 0;
  std::string key;
};

// The value token at `path` of `record` (as written), when all of `record` is one JSON value
// (whitespace around it allowed) and the path leads to a value: member k must stand at index k
// with the key the path names, so that a record whose fields moved gives none.
std::optional<std::string_view> valueAt(std::string_view record, const std::vector<PathStep>& path);

// "$" and the steps: ".key" for a key of letters, digits and '_' not starting with a digit,
// "[\"key\"]" (the key as written) otherwise, "[i]" for an element.
std::string pathText(const std::vector<PathStep>& path);

}  // namespace sensornet::templates::json

#endif  // SENSORNET_TEMPLATES_JSONTEXT_H_
