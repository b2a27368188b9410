// SPDX-License-Identifier: MIT
#include "templates/JsonText.h"

namespace sensornet::templates::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict reader of one value that notes the token at `path`.
class Locator {
 public:
  // Keeps a reference to `path`, and found_ points into `text`, so both must outlive the Locator
  // and its result.
  Locator(std::string_view text, const std::vector<PathStep>& path) : text_(text), path_(path) {}

  // The whole text must be one valid value with only space around it: a syntax error anywhere, or
  // a valid text without the path, gives none.
  std::optional<std::string_view> run() {
    std::size_t at = skipSpace(text_, 0);
    if (!value(at, 0, true)) return std::nullopt;
    if (skipSpace(text_, at) != text_.size()) return std::nullopt;
    return found_;
  }

 private:
  // Reads the value at `at`, leaving `at` past it. `onPath`: the steps so far are the path's.
  bool value(std::size_t& at, std::size_t depth, bool onPath) {
    if (at >= text_.size()) return false;
    const std::size_t start = at;
    const char c = text_[at];
    std::size_t bad = 0;
    if (c == '{' || c == '[') {
      // Depth counts the enclosing containers, so nesting past kMaxDepth fails and the recursion
      // stays bounded.
      if (depth >= kMaxDepth) return false;
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      at = skipSpace(text_, at + 1);
      std::uint32_t index = 0;
      if (at < text_.size() && text_[at] == close) {
        ++at;
      } else {
        for (;;) {
          // The child stays on the path only if this container is, a step exists at this depth,
          // and the child's position and kind (member or element) equal the step's.
          bool next = onPath && depth < path_.size() && path_[depth].index == index &&
                      path_[depth].member == object;
          if (object) {
            if (at >= text_.size() || text_[at] != '"') return false;
            const auto end = scanString(text_, at, bad);
            if (!end) return false;
            if (next && text_.substr(at + 1, *end - at - 2) != path_[depth].key) next = false;
            at = skipSpace(text_, *end);
            if (at >= text_.size() || text_[at] != ':') return false;
            at = skipSpace(text_, at + 1);
          }
          // Every child is read in full, on the path or not, so the whole record is checked.
          if (!value(at, depth + 1, next)) return false;
          ++index;
          at = skipSpace(text_, at);
          if (at >= text_.size()) return false;
          if (text_[at] == close) {
            ++at;
            break;
          }
          // After a comma another entry is required: in "[1,]" the value read at ']' fails.
          if (text_[at] != ',') return false;
          at = skipSpace(text_, at + 1);
        }
      }
    } else if (c == '"') {
      const auto end = scanString(text_, at, bad);
      if (!end) return false;
      at = *end;
    } else if (c == '-' || isDigit(c)) {
      const auto end = scanNumber(text_, at, bad);
      if (!end) return false;
      at = *end;
    } else {
      bool literal = false;
      // Matched as a prefix: "nullx" passes here and fails at the caller's next comma, close or
      // end check.
      for (std::string_view word : {"true", "false", "null"}) {
        if (text_.substr(at, word.size()) == word) {
          at += word.size();
          literal = true;
          break;
        }
      }
      if (!literal) return false;
    }
    // The target's text spans from its first byte past its last, nested content included; an empty
    // path yields the whole value.
    if (onPath && depth == path_.size()) found_ = text_.substr(start, at - start);
    return true;
  }

  std::string_view text_;
  const std::vector<PathStep>& path_;
  std::optional<std::string_view> found_;
};

// Keys that pathText can write after a dot: ASCII letters, digits and underscores, not empty and
// not starting with a digit.
bool plainKey(std::string_view key) {
  if (key.empty() || isDigit(key[0])) return false;
  for (char c : key)
    if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_') return false;
  return true;
}

}  // namespace

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Skips the opening quote unchecked; returns just past the closing quote, or none with `bad` at
// the control byte, the escape's backslash, or text.size() for an unclosed string.
std::optional<std::size_t> scanString(std::string_view text, std::size_t at, std::size_t& bad) {
  ++at;  // the opening quote
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    // Raw control bytes must be escaped; bytes from 0x80 up pass unchecked.
    if (c < 0x20) {
      bad = at;
      return std::nullopt;
    }
    if (c == '\\') {
      if (at + 1 >= text.size()) break;
      const char e = text[at + 1];
      if (e == 'u') {
        const auto unit = [&text](std::size_t from) -> std::optional<unsigned> {
          if (from + 6 > text.size() || text[from] != '\\' || text[from + 1] != 'u')
            return std::nullopt;
          unsigned value = 0;
          for (std::size_t i = from + 2; i < from + 6; ++i) {
            if (!isHex(text[i])) return std::nullopt;
            const char h = text[i];
            value = value * 16 + static_cast<unsigned>(isDigit(h) ? h - '0'
                                                       : h >= 'a' ? h - 'a' + 10
                                                                  : h - 'A' + 10);
          }
          return value;
        };
        const std::optional<unsigned> first = unit(at);
        if (!first) {
          bad = at;
          return std::nullopt;
        }
        // A surrogate stands only as the first of a pair (\uD83D\uDE00): alone, the string names
        // no character, and JSON readers refuse it or read it each their own way.
        if (*first >= 0xdc00 && *first < 0xe000) {
          bad = at;
          return std::nullopt;
        }
        if (*first >= 0xd800 && *first < 0xdc00) {
          const std::optional<unsigned> second = unit(at + 6);
          if (!second || *second < 0xdc00 || *second >= 0xe000) {
            bad = at;
            return std::nullopt;
          }
          at += 12;
          continue;
        }
        at += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        bad = at;
        return std::nullopt;
      }
      at += 2;
      continue;
    }
    ++at;
  }
  bad = text.size();
  return std::nullopt;
}

// A lone 0 or a digit run after an optional minus, then optional fraction and exponent, each
// needing a digit; "01" ends after the 0, leaving the 1 to the caller.
std::optional<std::size_t> scanNumber(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto digitsFrom = [&](std::size_t i) {
    while (i < text.size() && isDigit(text[i])) ++i;
    return i;
  };
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !isDigit(text[i])) {
    bad = i;
    return std::nullopt;
  }
  i = text[i] == '0' ? i + 1 : digitsFrom(i);
  if (i < text.size() && text[i] == '.') {
    const std::size_t j = digitsFrom(i + 1);
    if (j == i + 1) {
      bad = j;
      return std::nullopt;
    }
    i = j;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t j = digitsFrom(i);
    if (j == i) {
      bad = j;
      return std::nullopt;
    }
    i = j;
  }
  return i;
}

std::optional<std::string_view> valueAt(std::string_view record,
                                        const std::vector<PathStep>& path) {
  return Locator(record, path).run();
}

// E.g. steps key "a b", index 2, key "x" give $["a b"][2].x; keys that are not plain go in
// brackets unescaped.
std::string pathText(const std::vector<PathStep>& path) {
  std::string text = "$";
  for (const PathStep& step : path) {
    if (!step.member) {
      text.append("[").append(std::to_string(step.index)).append("]");
    } else if (plainKey(step.key)) {
      text.append(".").append(step.key);
    } else {
      text.append("[\"").append(step.key).append("\"]");
    }
  }
  return text;
}

}  // namespace sensornet::templates::json
