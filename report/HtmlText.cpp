// SPDX-License-Identifier: MIT
#include "report/HtmlText.h"

#include "src/Utf8.h"

namespace sensornet::report {

// The five markup characters are single ASCII bytes, so they are matched on the raw byte and step
// one byte; any other byte starts a UTF-8 decode at `at`.
void appendEscaped(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    switch (c) {
      case '&':
        out += "&amp;";
        ++at;
        continue;
      case '<':
        out += "&lt;";
        ++at;
        continue;
      case '>':
        out += "&gt;";
        ++at;
        continue;
      case '"':
        out += "&quot;";
        ++at;
        continue;
      case '\'':
        out += "&#39;";
        ++at;
        continue;
      default:
        break;
    }
    const std::optional<CodePoint> point = decodeUtf8(text, at);
    if (!point) {
      // Only the first byte of a bad sequence is replaced, and the next byte gets its own decode:
      // a lone 0xC3 then 'a' gives U+FFFD then 'a'.
      out += kReplacement;
      ++at;
      continue;
    }
    const std::uint32_t v = point->value;
    // C0 controls but tab and newline, DEL, and the C1 controls U+0080 to U+009F.
    const bool control = (v < 0x20 && v != '\t' && v != '\n') || (v >= 0x7F && v <= 0x9F);
    // A control code point gives one U+FFFD whatever its encoded length, and `at` then moves past
    // the whole sequence.
    if (control) {
      out += kReplacement;
    } else {
      out.append(text.substr(at, point->length));
    }
    at += point->length;
  }
}

// Same escaping, into a fresh string.
std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

}  // namespace sensornet::report
