// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEMPLATES_TOPICTEMPLATE_H_
#define SENSORNET_TEMPLATES_TOPICTEMPLATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The topic a node's records go to, of the user's own shape: a text in which {prefix} stands for
// the topic prefix (--topic-prefix), {node} for the node's name "Nj" and {j} for its number j.
// The default, "{prefix}/{node}/data", gives the fleet's P/Nj/data. The feed writes each record's
// topic from it; the checker subscribes to its filter and binds a record to the node its topic
// names.
namespace sensornet::templates {

inline constexpr std::string_view kDefaultTopic = "{prefix}/{node}/data";

class TopicTemplate {
 public:
  // The default, kDefaultTopic.
  TopicTemplate();

  // Parses a topic template; none with `error` set (the reason) when it names no node (neither
  // {node} nor {j}), names one twice, holds an unknown {...} or an MQTT wildcard (+, #), a NUL,
  // or a node placeholder that does not fill a whole topic level with nothing but itself and
  // literal text, or when it could give a topic an MQTT broker refuses (over 65,535 bytes).
  static std::optional<TopicTemplate> parse(std::string_view text, std::string& error);

  // Replaces `topic` by node `node`'s topic under `prefix`: no allocation once its capacity has
  // held the longest.
  void write(std::string& topic, std::string_view prefix, std::uint32_t node) const;
  std::string topic(std::string_view prefix, std::uint32_t node) const;

  // The subscription filter of every node's topic under `prefix`: the level holding the node
  // placeholder becomes '+'.
  std::string filter(std::string_view prefix) const;

  // The node a topic under `prefix` names, or none when it is not one this template writes (the
  // node written as write() writes it: no sign, no leading zero, 1 to fleet::kMaxNode).
  std::optional<std::uint32_t> nodeOf(std::string_view topic, std::string_view prefix) const;

  std::string_view text() const { return text_; }

 private:
  explicit TopicTemplate(std::string text) : text_(std::move(text)) {}
  // The text is kept as given and read again by each call: it is short, and a placeholder is
  // three to eight bytes to compare.
  std::string text_;
};

}  // namespace sensornet::templates

#endif  // SENSORNET_TEMPLATES_TOPICTEMPLATE_H_
