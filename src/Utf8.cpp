// SPDX-License-Identifier: MIT
#include "src/Utf8.h"

#include <cassert>

namespace sensornet {

std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t at) {
  assert(at < text.size());
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80U) return CodePoint{lead, 1};
  // The second byte's range depends on the lead (RFC 3629, section 4): E0 and F0 exclude the
  // overlong forms, ED the surrogates, F4 everything above U+10FFFF.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  std::size_t length = 0;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    if (lead == 0xE0U) low = 0xA0U;
    if (lead == 0xEDU) high = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    if (lead == 0xF0U) low = 0x90U;
    if (lead == 0xF4U) high = 0x8FU;
  } else {
    return std::nullopt;  // a continuation byte as lead, C0, C1 (always overlong) or F5 to FF
  }
  if (text.size() - at < length) return std::nullopt;
  if (byte(at + 1) < low || byte(at + 1) > high) return std::nullopt;
  // The lead keeps 7 - length bits of the value, each continuation byte 6 more.
  std::uint32_t value = lead & (0x7FU >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0U) != 0x80U) return std::nullopt;
    value = (value << 6U) | (byte(at + k) & 0x3FU);
  }
  return CodePoint{value, length};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<CodePoint> c = decodeUtf8(text, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

}  // namespace sensornet
