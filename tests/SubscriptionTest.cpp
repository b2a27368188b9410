// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "src/Node.h"
#include "src/Subscription.h"

namespace {

using Criteria = std::array<std::string, 3>;

TEST(SubscriptionTest, DefaultHoldsPlaceholderCriteria) {
  // A default Subscription fills all three criteria slots with the "xxxx" placeholder, and has an
  // empty subscriber id and no node.
  const Subscription s;
  EXPECT_EQ(s.criteria(), (Criteria{"xxxx", "xxxx", "xxxx"}));
  EXPECT_EQ(s.subscriberId(), "");
  EXPECT_EQ(s.node(), nullptr);
}

TEST(SubscriptionTest, ConstructorPutsSubscriberFirstAndCriteriaInSlotOrder) {
  Node n3;
  // The arguments run id, node, then the three criteria in slot order; node() hands back the
  // address of the Node passed in.
  const Subscription s("N3", n3, "Acceleration > 3", "temperature > 24", "Pressure > 33");
  EXPECT_EQ(s.criteria(), (Criteria{"Acceleration > 3", "temperature > 24", "Pressure > 33"}));
  EXPECT_EQ(s.subscriberId(), "N3");
  EXPECT_EQ(s.node(), &n3);
}

TEST(SubscriptionTest, SubscribeCopiesCriteriaAndIdButNeverTheNode) {
  Node n3;
  Node other;
  Subscription s("N3", n3, "Acceleration > 3", "temperature > 24", "Pressure > 33");
  Subscription target;
  target.subscribe(s);
  EXPECT_EQ(target.criteria(), s.criteria());
  EXPECT_EQ(target.subscriberId(), "N3");
  // subscribe leaves the target's node as it was, so a default target still has none.
  EXPECT_EQ(target.node(), nullptr);

  // A copy, not a view: a later change to the source does not reach the target.
  s = Subscription("N9", other, "a", "b", "c");
  EXPECT_EQ(target.criteria()[0], "Acceleration > 3");

  // A second subscribe replaces the whole set; a target with a node keeps its own.
  Subscription withNode("N7", other, "x", "", "z");
  withNode.subscribe(s);
  // Every slot is overwritten, including the empty middle one that withNode started with.
  EXPECT_EQ(withNode.criteria(), (Criteria{"a", "b", "c"}));
  EXPECT_EQ(withNode.subscriberId(), "N9");
  EXPECT_EQ(withNode.node(), &other);
  // Empty strings are copied too: the empty id replaces "N3", and both empty criteria replace
  // filled slots.
  target.subscribe(Subscription("", n3, "", "only", ""));
  EXPECT_EQ(target.criteria(), (Criteria{"", "only", ""}));
  EXPECT_EQ(target.subscriberId(), "");
}

TEST(SubscriptionTest, SubscribingToItselfChangesNothing) {
  Node n3;
  Subscription s("N3", n3, "Acceleration > 3", "temperature > 24", "Pressure > 33");
  // Subscribing a Subscription to itself must leave its criteria, id and node exactly as they
  // were.
  s.subscribe(s);
  EXPECT_EQ(s.criteria(), (Criteria{"Acceleration > 3", "temperature > 24", "Pressure > 33"}));
  EXPECT_EQ(s.subscriberId(), "N3");
  EXPECT_EQ(s.node(), &n3);
}

}  // namespace
