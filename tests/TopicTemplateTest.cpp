// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/Fleet.h"
#include "templates/TopicTemplate.h"
#include "testing/CaseName.h"

namespace sensornet::templates {
namespace {

// The default template must give, byte for byte, what the fleet's own record topic and filter
// functions give, for the lowest node, a middle one and the largest.
TEST(TopicTemplateTest, TheDefaultIsTheFleetsTopicToTheByte) {
  const TopicTemplate t;
  EXPECT_EQ(t.text(), kDefaultTopic);
  for (const std::uint32_t node : {1U, 17U, fleet::kMaxNode})
    EXPECT_EQ(t.topic("site/floor", node), fleet::recordTopic("site/floor", node));
  EXPECT_EQ(t.filter("site/floor"), fleet::recordFilter("site/floor"));
}

// Each refused template carries the exact error text that parse must put in its error argument.
struct RefusedCase {
  const char* name;
  std::string text;
  const char* reason;
};
class TopicTemplateRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TopicTemplateRefusedTest, GivesTheReason) {
  std::string error;
  EXPECT_FALSE(TopicTemplate::parse(GetParam().text, error));
  EXPECT_EQ(error, GetParam().reason);
}

// The NUL case passes an explicit length of 17, so the NUL and the x after it stay in the string.
// The last template is 7 + 65527 = 65534 bytes, under the limit itself. It is still refused
// because expanding the node's placeholder could push a topic past 65535.
const RefusedCase kRefused[] = {
    {"no node", "{prefix}/data", "names no node ({node} or {j})"},
    {"empty", "", "names no node ({node} or {j})"},
    {"the node twice", "{prefix}/{node}/{j}",
     "names the node twice ({node} and {j} take one place)"},
    {"an unknown placeholder", "{prefix}/{node}/{kind}",
     "holds the unknown placeholder '{kind}' ({prefix}, {node} and {j} only)"},
    {"an unclosed brace", "{prefix}/{node",
     "holds the unknown placeholder '{node' ({prefix}, {node} and {j} only)"},
    {"a lone closing brace", "{prefix}/{node}/x}", "holds a '}' without its '{'"},
    {"a single-level wildcard", "{prefix}/+/{node}", "holds the wildcard '+'"},
    {"a multi-level wildcard", "{prefix}/{node}/#", "holds the wildcard '#'"},
    {"a NUL", std::string("{prefix}/{node}\0x", 17), "holds a NUL"},
    {"the node in the prefix's level", "{prefix}-{node}/data",
     "puts the node's placeholder in the level of {prefix}"},
    {"the prefix in the node's level", "{j}{prefix}/data",
     "puts {prefix} in the level of the node's placeholder"},
    {"over 65535 bytes", "{node}/" + std::string(65535 - 8, 'x'),
     "could give a topic over the 65535 bytes MQTT allows"},
};
INSTANTIATE_TEST_SUITE_P(Refused, TopicTemplateRefusedTest, ::testing::ValuesIn(kRefused),
                         sensornet::testing::caseName<RefusedCase>);

// A template, a node's topic under prefix "home/x", the filter, and topics it must not take.
struct TopicCase {
  const char* name;
  const char* text;
  std::uint32_t node;
  const char* topic;
  const char* filter;
};
class TopicTemplateTest : public ::testing::TestWithParam<TopicCase> {};

// topic() and write() must agree, and nodeOf() must read back exactly the node written and refuse
// any other text in the node's place.
TEST_P(TopicTemplateTest, WritesFiltersAndReadsTheNodeBack) {
  const TopicCase& c = GetParam();
  std::string error;
  const auto t = TopicTemplate::parse(c.text, error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->topic("home/x", c.node), c.topic);
  // Starting from a longer string shows that write() replaces all of it, with no append and no
  // leftover tail.
  std::string reused = "a longer text that the write replaces";
  t->write(reused, "home/x", c.node);
  EXPECT_EQ(reused, c.topic);
  EXPECT_EQ(t->filter("home/x"), c.filter);
  EXPECT_EQ(t->nodeOf(c.topic, "home/x"), c.node);
  // A template without {prefix}, such as plant/{node}, cannot tell prefixes apart, so only
  // templates that name it must refuse home/y.
  if (std::string_view(c.text).find("{prefix}") != std::string_view::npos) {
    EXPECT_EQ(t->nodeOf(c.topic, "home/y"), std::nullopt) << "another prefix";
  }
  // Every node written as write() writes it, and no other text of the same place.
  EXPECT_EQ(t->nodeOf(t->topic("home/x", fleet::kMaxNode), "home/x"), fleet::kMaxNode);
  std::string topic = c.topic;
  const std::string number = std::to_string(c.node);
  // The search starts at the first digit, which the digit-free prefix puts on the node's number.
  // For {j}1 with node 11, the topic home/x/111/v has "11" at index 7, and the trailing 1 stays
  // literal.
  const std::size_t at = topic.find(number, topic.find_first_of("0123456789"));
  // Each must be refused: zero, a leading zero, a sign, a trailing letter, nothing at all, and
  // 4294967297, which would wrap to 1 in 32 bits.
  for (const char* foreign : {"0", "01", "1000001", "-1", "+1", "1a", "", "4294967297"}) {
    std::string doctored = topic;
    doctored.replace(at, number.size(), foreign);
    EXPECT_EQ(t->nodeOf(doctored, "home/x"), std::nullopt) << doctored;
  }
  // Extra text after or before the topic fails too, so nodeOf must match the whole topic.
  EXPECT_EQ(t->nodeOf(topic + "/more", "home/x"), std::nullopt);
  EXPECT_EQ(t->nodeOf("x" + topic, "home/x"), std::nullopt);
}

// {node} writes an N before the number, while {j} writes the bare number; the filter puts a + in
// the node's level.
const TopicCase kTopics[] = {
    {"the default", "{prefix}/{node}/data", 17, "home/x/N17/data", "home/x/+/data"},
    {"the number with text around it", "{prefix}/sensor-{j}/state", 12, "home/x/sensor-12/state",
     "home/x/+/state"},
    {"a digit after the number", "{prefix}/{j}1/v", 11, "home/x/111/v", "home/x/+/v"},
    {"the node first", "{node}/{prefix}/reading", 5, "N5/home/x/reading", "+/home/x/reading"},
    {"no prefix", "plant/{node}", 1000000, "plant/N1000000", "plant/+"},
    {"the prefix twice", "{prefix}/{j}/{prefix}", 3, "home/x/3/home/x", "home/x/+/home/x"},
};
INSTANTIATE_TEST_SUITE_P(Topics, TopicTemplateTest, ::testing::ValuesIn(kTopics),
                         sensornet::testing::caseName<TopicCase>);

// Writing the largest node first sizes the buffer. The thousand shorter writes after it must reuse
// that storage, as the unchanged data() pointer shows.
TEST(TopicTemplateTest, WriteKeepsItsBufferOnceItHeldTheLongest) {
  std::string error;
  const auto t = TopicTemplate::parse("{prefix}/room-{j}/state", error);
  ASSERT_TRUE(t);
  std::string topic;
  t->write(topic, "sensornet", fleet::kMaxNode);
  const char* data = topic.data();
  for (std::uint32_t node = 1; node <= 1000; ++node) {
    t->write(topic, "sensornet", node);
    ASSERT_EQ(topic.data(), data);
  }
}

}  // namespace
}  // namespace sensornet::templates
