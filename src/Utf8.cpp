#include "Utf8.h"

#include <cstddef>

namespace sensornet {

bool isValidUtf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0U) == 0x80U; };
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80U) {
      ++i;
      continue;
    }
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
      return false;  // a continuation byte as lead, C0, C1 (always overlong) or F5 to FF
    }
    if (i + 1 >= n || byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (!continuation(i + k)) return false;
    i += length;
  }
  return true;
}

}  // namespace sensornet
