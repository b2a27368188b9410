// SPDX-License-Identifier: MIT
// The one reconnection back-off of the feed and the checker, by cases worked by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "mqtt/Backoff.h"
#include "testing/CaseName.h"

namespace sensornet::testing {
namespace {

struct BackoffCase {
  const char* name;
  unsigned attempt;
  double draw;
  long long stepMs;   // min(2^attempt s, 30 s)
  long long delayMs;  // step/2 + draw * (step - step/2)
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class BackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTest, DelayIsTheDrawnPointFromHalfTheStepToAllOfIt) {
  const BackoffCase& c = GetParam();
  EXPECT_EQ(mqtt::backoffStep(c.attempt).count(), c.stepMs);
  EXPECT_EQ(mqtt::backoffDelay(c.attempt, c.draw).count(), c.delayMs);
}

const BackoffCase kBackoffCases[] = {
    // Attempt 0: 2^0 s = 1 s; from 500 ms to 1000 ms.
    {"FirstAtTheBottom", 0, 0.0, 1000, 500},
    {"FirstInTheMiddle", 0, 0.5, 1000, 750},
    {"FirstAtTheTop", 0, 1.0, 1000, 1000},
    // Attempt 1: 2 s; from 1000 ms to 2000 ms.
    {"SecondAtTheBottom", 1, 0.0, 2000, 1000},
    {"SecondInTheMiddle", 1, 0.5, 2000, 1500},
    {"SecondAtTheTop", 1, 1.0, 2000, 2000},
    // Attempt 4: 16 s; from 8000 ms to 16000 ms; a quarter of the way: 8000 + 2000.
    {"FifthAtTheBottom", 4, 0.0, 16000, 8000},
    {"FifthAQuarterUp", 4, 0.25, 16000, 10000},
    {"FifthInTheMiddle", 4, 0.5, 16000, 12000},
    {"FifthAtTheTop", 4, 1.0, 16000, 16000},
    // Attempt 5: 2^5 s = 32 s, above the longest: 30 s; from 15000 ms to 30000 ms.
    {"SixthCappedAtTheBottom", 5, 0.0, 30000, 15000},
    {"SixthCappedInTheMiddle", 5, 0.5, 30000, 22500},
    {"SixthCappedAtTheTop", 5, 1.0, 30000, 30000},
    // Attempt 100: 2^100 s overflows every integer; still 30 s.
    {"HundredthAtTheBottom", 100, 0.0, 30000, 15000},
    {"HundredthInTheMiddle", 100, 0.5, 30000, 22500},
    {"HundredthAtTheTop", 100, 1.0, 30000, 30000},
    // Rounded to the millisecond: 500 + 0.0011 * 500 = 500.55 ms.
    {"FirstRoundedUp", 0, 0.0011, 1000, 501},
};

INSTANTIATE_TEST_SUITE_P(Cases, BackoffTest, ::testing::ValuesIn(kBackoffCases),
                         caseName<BackoffCase>);

}  // namespace
}  // namespace sensornet::testing
