/*
 * Checks a text meant for an MQTT topic (levels true) or a single topic level (levels false),
 * returning a phrase to follow its name, or none; the rules run in a fixed order, so the first one
 * broken is the one reported.
 */
#include "TopicLevel.h"

#include "Utf8.h"

namespace sensornet::feed {

std::optional<std::string> topicTextError(std::string_view text, bool levels) {
  if (text.empty()) return "is empty";
  if (!isValidUtf8(text)) return "is not valid UTF-8";
  // In valid UTF-8 an ASCII byte is always a character of its own.
  if (text.find('\0') != std::string_view::npos) return "holds a NUL character";
  if (text.find('+') != std::string_view::npos) return "holds the wildcard '+'";
  if (text.find('#') != std::string_view::npos) return "holds the wildcard '#'";
  if (!levels && text.find('/') != std::string_view::npos) return "holds the level separator '/'";
  // "a/b" passes, while "/a", "a/" and "a//b" each hold an empty level.
  if (levels &&
      (text.front() == '/' || text.back() == '/' || text.find("//") != std::string_view::npos)) {
    return "has an empty topic level";
  }
  return std::nullopt;
}

}  // namespace sensornet::feed
