// SPDX-License-Identifier: MIT
#include "templates/TopicTemplate.h"

#include <charconv>

#include "src/Fleet.h"

namespace sensornet::templates {
namespace {

enum class Part { kText, kPrefix, kNode, kJ };

// Calls `each(part, text)` for every piece of a parsed template in order: literal text, or a
// placeholder. REQUIRES: `text` parsed.
template <class Each>
void forEachPart(std::string_view text, Each&& each) {
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t open = text.find('{', from);
    if (open == std::string_view::npos) {
      each(Part::kText, text.substr(from));
      return;
    }
    if (open > from) each(Part::kText, text.substr(from, open - from));
    const std::size_t close = text.find('}', open);
    const std::string_view name = text.substr(open, close + 1 - open);
    each(name == "{prefix}" ? Part::kPrefix : name == "{node}" ? Part::kNode : Part::kJ, name);
    from = close + 1;
  }
}

// The longest a node's part of a topic is: "N" and the digits of fleet::kMaxNode.
constexpr std::size_t kMaxNodeBytes = fleet::kMaxNodeNameBytes;
constexpr std::size_t kMaxTopicBytes = 65535;

}  // namespace

TopicTemplate::TopicTemplate() : text_(kDefaultTopic) {}

std::optional<TopicTemplate> TopicTemplate::parse(std::string_view text, std::string& error) {
  int nodes = 0;
  std::size_t fixedBytes = 0;
  std::size_t levelStart = 0;  // where the current level starts
  bool levelHasNode = false, levelHasPrefix = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      error = "holds a NUL";
      return std::nullopt;
    }
    if (c == '+' || c == '#') {
      error = std::string("holds the wildcard '") + c + "'";
      return std::nullopt;
    }
    if (c == '}') {
      error = "holds a '}' without its '{'";
      return std::nullopt;
    }
    if (c == '/') {
      levelStart = i + 1;
      levelHasNode = levelHasPrefix = false;
      ++fixedBytes;
      continue;
    }
    if (c != '{') {
      ++fixedBytes;
      continue;
    }
    const std::size_t close = text.find('}', i);
    const std::string_view name =
        close == std::string_view::npos ? text.substr(i) : text.substr(i, close + 1 - i);
    if (name != "{prefix}" && name != "{node}" && name != "{j}") {
      error = "holds the unknown placeholder '" + std::string(name) +
              "' ({prefix}, {node} and {j} only)";
      return std::nullopt;
    }
    if (name == "{prefix}") {
      if (levelHasNode) {
        error = "puts {prefix} in the level of the node's placeholder";
        return std::nullopt;
      }
      levelHasPrefix = true;
    } else {
      if (++nodes > 1) {
        error = "names the node twice ({node} and {j} take one place)";
        return std::nullopt;
      }
      if (levelHasPrefix) {
        error = "puts the node's placeholder in the level of {prefix}";
        return std::nullopt;
      }
      levelHasNode = true;
      fixedBytes += kMaxNodeBytes;
    }
    (void)levelStart;
    i = close;
  }
  if (nodes == 0) {
    error = "names no node ({node} or {j})";
    return std::nullopt;
  }
  // The prefix is checked with it where both are known (the options); the rest must fit alone.
  if (fixedBytes > kMaxTopicBytes) {
    error = "could give a topic over the 65535 bytes MQTT allows";
    return std::nullopt;
  }
  return TopicTemplate(std::string(text));
}

void TopicTemplate::write(std::string& topic, std::string_view prefix, std::uint32_t node) const {
  topic.clear();
  forEachPart(text_, [&](Part part, std::string_view piece) {
    switch (part) {
      case Part::kText:
        topic.append(piece);
        break;
      case Part::kPrefix:
        topic.append(prefix);
        break;
      case Part::kNode:
        fleet::appendNodeName(topic, node);
        break;
      case Part::kJ: {
        char digits[16];
        topic.append(digits, std::to_chars(digits, digits + sizeof digits, node).ptr);
        break;
      }
    }
  });
}

std::string TopicTemplate::topic(std::string_view prefix, std::uint32_t node) const {
  std::string topic;
  write(topic, prefix, node);
  return topic;
}

std::string TopicTemplate::filter(std::string_view prefix) const {
  // The node's level holds no '/' of its own (the prefix may not share it), so its bounds in the
  // template are its bounds in the topic.
  std::string out;
  std::size_t nodeLevel = 0;
  std::size_t level = 0;
  forEachPart(text_, [&](Part part, std::string_view piece) {
    if (part == Part::kNode || part == Part::kJ) nodeLevel = level;
    if (part == Part::kText)
      for (char c : piece) level += c == '/' ? 1 : 0;
  });
  level = 0;
  bool plus = false;
  forEachPart(text_, [&](Part part, std::string_view piece) {
    const auto put = [&](std::string_view bytes) {
      for (char c : bytes) {
        if (c == '/') {
          ++level;
          out += c;
        } else if (level == nodeLevel) {
          if (!plus) out += '+';
          plus = true;
        } else {
          out += c;
        }
      }
    };
    if (part == Part::kText) {
      put(piece);
    } else if (part == Part::kPrefix) {
      // The prefix never stands in the node's level, so it is copied whole.
      out.append(prefix);
    } else if (!plus) {
      out += '+';
      plus = true;
    }
  });
  return out;
}

std::optional<std::uint32_t> TopicTemplate::nodeOf(std::string_view topic,
                                                   std::string_view prefix) const {
  // What comes before the node's placeholder must start the topic and what comes after must end
  // it; between them stand the node's digits.
  bool before = true, ok = true, named = false;
  std::size_t head = 0, tail = topic.size();
  // The parts after the node are matched from the end, so collect their span first.
  std::size_t afterStart = 0;
  {
    std::size_t at = 0;
    forEachPart(text_, [&](Part part, std::string_view piece) {
      at += piece.size();
      if (part == Part::kNode || part == Part::kJ) afterStart = at;
    });
  }
  forEachPart(text_, [&](Part part, std::string_view piece) {
    if (!ok || !before) return;
    if (part == Part::kNode || part == Part::kJ) {
      named = part == Part::kNode;
      before = false;
      return;
    }
    const std::string_view bytes = part == Part::kPrefix ? prefix : piece;
    if (topic.substr(head, bytes.size()) != bytes) ok = false;
    head += bytes.size();
  });
  if (!ok || head > topic.size()) return std::nullopt;
  // The rest of the template after the node, matched backwards piece by piece.
  const std::string_view after = std::string_view(text_).substr(afterStart);
  std::size_t needed = 0;
  forEachPart(after, [&](Part part, std::string_view piece) {
    needed += part == Part::kPrefix ? prefix.size() : piece.size();
  });
  if (needed > topic.size() - head) return std::nullopt;
  tail = topic.size() - needed;
  std::size_t at = tail;
  forEachPart(after, [&](Part part, std::string_view piece) {
    const std::string_view bytes = part == Part::kPrefix ? prefix : piece;
    if (topic.substr(at, bytes.size()) != bytes) ok = false;
    at += bytes.size();
  });
  if (!ok) return std::nullopt;
  std::string_view digits = topic.substr(head, tail - head);
  if (named) {
    if (!digits.starts_with('N')) return std::nullopt;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '0' || digits.size() > 7) return std::nullopt;
  std::uint32_t node = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    node = node * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (node > fleet::kMaxNode) return std::nullopt;
  return node;
}

}  // namespace sensornet::templates
