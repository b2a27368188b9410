// SPDX-License-Identifier: MIT
// The stamp bounds of late records: runs of seqs without a verified record open, narrow and close
// as a node's records come, worked out by hand for each step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/StampGaps.h"
#include "testing/CaseName.h"

namespace {

using sensornet::check::StampGaps;
using std::chrono::seconds;

// Seq s of the node is stamped s seconds after 1970: the bounds read as seqs.
DateTime::ClockReading at(std::uint64_t s) { return seconds(s); }

struct Step {
  bool late;  // filled() for a late record, else opened() above the verified ones
  std::uint64_t seq;
};

struct Probe {
  std::uint64_t seq;
  std::optional<std::uint64_t> low, high;  // both none: no run holds the seq
  bool held = true;
};

struct GapCase {
  const char* name;
  std::vector<Step> steps;  // in order of arrival
  std::size_t runs;
  std::vector<Probe> probes;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class StampGapsTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(StampGapsTest, BoundsAfterEachArrival) {
  const GapCase& c = GetParam();
  StampGaps gaps;
  std::optional<StampGaps::Verified> highest;
  for (const Step& step : c.steps) {
    if (step.late) {
      ASSERT_TRUE(gaps.find(step.seq)) << step.seq;
      gaps.filled(step.seq, at(step.seq));
    } else {
      gaps.opened(highest, step.seq, at(step.seq));
      highest = StampGaps::Verified{step.seq, at(step.seq)};
    }
  }
  EXPECT_EQ(gaps.runs(), c.runs);
  for (const Probe& p : c.probes) {
    SCOPED_TRACE(p.seq);
    const auto bounds = gaps.find(p.seq);
    ASSERT_EQ(bounds.has_value(), p.held);
    if (!bounds) continue;
    EXPECT_EQ(bounds->low, p.low ? std::optional(at(*p.low)) : std::nullopt);
    EXPECT_EQ(bounds->high, at(*p.high));
  }
}

const GapCase kCases[] = {
    {"in order, nothing lost", {{false, 0}, {false, 1}, {false, 2}}, 0, {{1, {}, {}, false}}},
    {"a first record at seq 3",
     {{false, 3}},
     1,
     {{0, std::nullopt, 3}, {2, std::nullopt, 3}, {3, {}, {}, false}}},
    {"seqs 1 to 4 skipped",
     {{false, 0}, {false, 5}},
     1,
     {{1, 0, 5}, {4, 0, 5}, {5, {}, {}, false}}},
    {"a late record in the middle splits its run",
     {{false, 0}, {false, 5}, {true, 3}},
     2,
     {{1, 0, 3}, {2, 0, 3}, {3, {}, {}, false}, {4, 3, 5}}},
    {"late records at both ends narrow it",
     {{false, 0}, {false, 5}, {true, 1}, {true, 4}},
     1,
     {{2, 1, 4}, {3, 1, 4}, {1, {}, {}, false}, {4, {}, {}, false}}},
    {"every late record in any order closes it",
     {{false, 0}, {false, 5}, {true, 3}, {true, 1}, {true, 4}, {true, 2}},
     0,
     {{2, {}, {}, false}}},
    {"two runs keep their own bounds",
     {{false, 0}, {false, 3}, {false, 7}},
     2,
     {{2, 0, 3}, {5, 3, 7}, {3, {}, {}, false}, {8, {}, {}, false}}},
};

INSTANTIATE_TEST_SUITE_P(Gaps, StampGapsTest, ::testing::ValuesIn(kCases),
                         sensornet::testing::caseName<GapCase>);

}  // namespace
