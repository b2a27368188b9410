// SPDX-License-Identifier: MIT
// Runs in the allocation-counting test program (see AllocationCounter.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"
#include "testing/AllocationCounter.h"

namespace {

using sensornet::feed::FeedOptions;
using sensornet::feed::Format;

constexpr std::size_t kDataSets = 60;

// Passes every data set on to the real output and notes the allocation count after it; needs no
// allocation itself.
class CountingOutput : public sensornet::feed::FeedOutput {
 public:
  explicit CountingOutput(sensornet::feed::FeedOutput& inner) : inner_(inner) {}
  void start() override { inner_.start(); }
  void dataSet(const sensornet::feed::DataSetId& id, const Notification& data,
               const std::optional<sensornet::Match>& match) override {
    inner_.dataSet(id, data, match);
    if (id.seq < after.size()) after[id.seq] = sensornet::testing::allocationCount();
  }
  std::array<std::size_t, kDataSets> after{};

 private:
  sensornet::feed::FeedOutput& inner_;
};

// From the third data set on, the loop (generation, matching) and each format's output to a
// descriptor allocate nothing: the record, the rendering buffers and the stamp are reused.
TEST(FeedAllocationTest, SteadyStateAllocatesNothingPerDataSet) {
  const int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  for (const Format format : {Format::kText, Format::kJsonLines, Format::kCsv}) {
    for (const sensornet::fleet::Clock clock :
         {sensornet::fleet::Clock::kReal, sensornet::fleet::Clock::kVirtual}) {
      FeedOptions o;
      o.count = kDataSets;
      o.periodMs = 0;
      o.format = format;
      o.clock = clock;
      // Criteria that scan every table to its end and never match, and one that always does.
      o.criteria = {"Pressure > 200000", "temperature < -100", "Acceleration > -10"};
      sensornet::feed::FormattedOutput output(devNull, format, o.subscriber, o.criteria,
                                              o.csvLineEnd);
      CountingOutput counting(output);
      sensornet::feed::runFeed(o, 9, counting);
      EXPECT_EQ(counting.after[kDataSets - 1] - counting.after[1], 0U)
          << "format " << static_cast<int>(format) << " clock " << static_cast<int>(clock);
      EXPECT_GT(counting.after[1], 0U);  // the first data sets did allocate: the counter counts
    }
  }
  close(devNull);
}

}  // namespace
