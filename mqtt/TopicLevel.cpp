// SPDX-License-Identifier: MIT
#include "mqtt/TopicLevel.h"

#include <cassert>
#include <cstdint>
#include <cstdio>

#include "src/Utf8.h"

namespace sensornet::mqtt {
namespace {

// The first code point of `text` that libmosquitto refuses in a topic although it is valid
// UTF-8: a C0 or C1 control character (U+0001 to U+001F, U+007F to U+009F) or a noncharacter
// (U+FDD0 to U+FDEF, and U+xxFFFE, U+xxFFFF in every plane). REQUIRES: isValidUtf8(text).
std::optional<std::uint32_t> refusedCodePoint(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<CodePoint> c = decodeUtf8(text, i);
    assert(c.has_value());
    if (!c) return std::nullopt;  // not valid UTF-8: topicTextError says so first
    const std::uint32_t cp = c->value;
    i += c->length;
    const bool control = (cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
    const bool noncharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEU) == 0xFFFEU;
    if (control || noncharacter) return cp;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> topicTextError(std::string_view text, bool levels) {
  if (text.empty()) return "is empty";
  if (!isValidUtf8(text)) return "is not valid UTF-8";
  // In valid UTF-8 an ASCII byte is always a character of its own.
  if (text.find('\0') != std::string_view::npos) return "holds a NUL character";
  if (const auto cp = refusedCodePoint(text)) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(*cp));
    return std::string("holds ") + (*cp < 0xA0 ? "the control character " : "the noncharacter ") +
           name;
  }
  if (text.find('+') != std::string_view::npos) return "holds the wildcard '+'";
  if (text.find('#') != std::string_view::npos) return "holds the wildcard '#'";
  if (!levels && text.find('/') != std::string_view::npos) return "holds the level separator '/'";
  if (levels &&
      (text.front() == '/' || text.back() == '/' || text.find("//") != std::string_view::npos)) {
    return "has an empty topic level";
  }
  return std::nullopt;
}

}  // namespace sensornet::mqtt
