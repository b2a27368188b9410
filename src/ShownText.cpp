// SPDX-License-Identifier: MIT
#include "src/ShownText.h"

#include <cassert>

#include "src/NumberText.h"

namespace sensornet {

std::string shownText(std::string_view value, char quote) {
  assert(quote >= 0x20 && quote < 0x7F);
  std::string out(1, quote);
  std::size_t shown = 0;
  bool cut = false;
  for (const char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    // The default piece, a backslash before the byte, already serves `\\` and the quote; the
    // branches below rename it, widen it to \xHH or cut it to the bare byte.
    char piece[4] = {'\\', ch, 0, 0};
    std::size_t size = 2;
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      piece[1] = ch == '\n' ? 'n' : ch == '\r' ? 'r' : 't';
    } else if (u < 0x20U || u >= 0x7FU) {
      piece[1] = 'x';
      piece[2] = kLowerHexDigits[u >> 4U];
      piece[3] = kLowerHexDigits[u & 0xFU];
      size = 4;
    } else if (ch != '\\' && ch != quote) {
      piece[0] = ch;
      size = 1;
    }
    // Checked before appending, so an escape is dropped whole: with 198 shown, a 4-byte \xHH ends
    // the value.
    if (shown + size > kShownCharacters) {
      cut = true;
      break;
    }
    out.append(piece, size);
    shown += size;
  }
  out += quote;
  if (cut) out += "...";
  return out;
}

}  // namespace sensornet
