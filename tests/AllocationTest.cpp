// SPDX-License-Identifier: MIT
// Runs in the allocation-counting test program (see AllocationCounter.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include "src/Generation.h"
#include "src/Node.h"
#include "src/Program.h"
#include "src/StandardOutput.h"
#include "testing/AllocationCounter.h"

namespace {

// The program's cycle, generation and publication to standard output, allocates nothing once it
// runs: every table is held by value, the time stamp is replaced in place, and the report is
// rendered into a fixed buffer.
TEST(AllocationTest, SteadyStateCycleAllocatesNothing) {
  Node n1;
  Node n2;
  Node n3;
  n2.subscribe(sensornet::programSubscription(n3));
  std::mt19937 rng(5489);

  // Standard output goes to /dev/null meanwhile, so the reports do not flood the test log.
  std::fflush(stdout);
  const int saved = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(devNull, 0);
  dup2(devNull, 1);

  for (int i = 0; i < 3; ++i) {  // warm-up: first use of the output buffers
    n1.generate(rng);
    n2.publish(n1.getNotification());
  }
  const std::size_t before = sensornet::testing::allocationCount();
  for (int i = 0; i < 200; ++i) {
    n1.generate(rng);
    n2.publish(n1.getNotification());
  }
  const std::size_t during = sensornet::testing::allocationCount() - before;

  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devNull);
  EXPECT_EQ(during, 0U);
  EXPECT_EQ(sensornet::standardOutputError(), 0);
}

// The counter sees allocations at all: a cycle that builds a text allocates.
TEST(AllocationTest, CounterCountsAllocations) {
  const std::size_t before = sensornet::testing::allocationCount();
  std::string text(100, 'x');
  EXPECT_GT(sensornet::testing::allocationCount(), before);
}

}  // namespace
