// SPDX-License-Identifier: MIT
#ifndef SENSORNET_UTF8_H_
#define SENSORNET_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sensornet {

// One code point read from UTF-8: its value and the bytes it took.
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

// The code point that starts at `text[at]`, or none when the bytes there are not well-formed
// UTF-8 as RFC 3629 defines it: every code point in its shortest encoding (no overlong forms),
// none of the surrogates U+D800 to U+DFFF, none above U+10FFFF, and no sequence cut short.
// REQUIRES: at < text.size().
std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t at);

// Whether all of `text` is well-formed UTF-8 (see decodeUtf8). The empty text is valid.
bool isValidUtf8(std::string_view text);

}  // namespace sensornet

#endif  // SENSORNET_UTF8_H_
