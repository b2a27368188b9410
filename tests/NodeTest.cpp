// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "src/Node.h"

namespace {

// A node hands out its own data set, not a copy: what its generator fills is what a publication
// through getNotification reads.
TEST(NodeTest, GetNotificationIsTheNodeItself) {
  const Node n;
  EXPECT_EQ(&n.getNotification(), static_cast<const Notification*>(&n));
}

}  // namespace
