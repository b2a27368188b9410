// SPDX-License-Identifier: MIT
#include "check/TemplateDifference.h"

#include <algorithm>

#include "src/ShownText.h"
#include "templates/RecordTemplate.h"

namespace sensornet::check::internal {

namespace {

// The bytes shown of a value that falls on punctuation: about a field.
constexpr std::size_t kPunctuationShown = 40;

bool isPunctuation(char c) {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' ||
         c == '\t' || c == '\n' || c == '\r';
}

std::string shown(std::string_view value) {
  if (value.empty()) return "the record's end";
  const bool plain =
      value.size() <= kShownCharacters &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  return plain ? std::string(value) : shownText(value, '\'');
}

}  // namespace

std::string_view valueAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  // Tokens from the start: a string runs to its closing quote (escapes skipped), any other
  // scalar to the next punctuation. The token that holds `at` is the value.
  std::size_t i = 0;
  while (i < text.size()) {
    if (isPunctuation(text[i])) {
      if (i == at) return text.substr(at, kPunctuationShown);
      ++i;
      continue;
    }
    const std::size_t begin = i;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      i = std::min(text.size(), i + 1);
    } else {
      while (i < text.size() && !isPunctuation(text[i])) ++i;
    }
    if (at < i) return text.substr(begin, i - begin);
  }
  return text.substr(at, kPunctuationShown);
}

std::string templateDifference(std::string_view expected, std::string_view got) {
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
  const std::string path = expected.empty() ? std::string("$")
                                            : templates::RecordTemplate::pathAt(
                                                  expected, std::min(at, expected.size() - 1));
  return "differs at " + path + ": expected " + shown(valueAt(expected, at)) + ", got " +
         shown(valueAt(got, at));
}

}  // namespace sensornet::check::internal
