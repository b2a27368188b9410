// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "templates/TopicTemplate.h"

namespace sensornet::templates {
namespace {

TEST(TopicTemplateTest, TheDefaultIsTheFleetsTopic) {
  const TopicTemplate t;
  EXPECT_EQ(t.topic("sensornet", 17), "sensornet/N17/data");
  EXPECT_EQ(t.filter("a/b"), "a/b/+/data");
  EXPECT_EQ(t.nodeOf("a/b/N17/data", "a/b"), 17U);
  EXPECT_EQ(t.nodeOf("a/b/N017/data", "a/b"), std::nullopt);
}

}  // namespace
}  // namespace sensornet::templates
