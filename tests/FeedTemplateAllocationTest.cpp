// SPDX-License-Identifier: MIT
// Runs in the allocation-counting test program (see AllocationCounter.h): the feed's --template
// path in its steady state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"
#include "templates/RecordTemplate.h"
#include "testing/AllocationCounter.h"

namespace {

using sensornet::feed::FeedOptions;
using sensornet::feed::Format;

constexpr std::size_t kRounds = 40;

// Passes every record on to the real output and notes the allocation count after the last node
// of each round; needs no allocation itself.
class CountingOutput : public sensornet::feed::FeedOutput {
 public:
  CountingOutput(sensornet::feed::FeedOutput& inner, std::uint32_t lastNode)
      : inner_(inner), lastNode_(lastNode) {}
  void start() override { inner_.start(); }
  void dataSet(const sensornet::feed::DataSetId& id, const Notification& data,
               const std::optional<sensornet::Match>& match) override {
    inner_.dataSet(id, data, match);
  }
  void templateRecord(const sensornet::feed::DataSetId& id, std::string& record) override {
    inner_.templateRecord(id, record);
    ++records;
    if (id.node == lastNode_ && id.seq < after.size())
      after[id.seq] = sensornet::testing::allocationCount();
  }
  std::array<std::size_t, kRounds> after{};
  std::size_t records = 0;

 private:
  sensornet::feed::FeedOutput& inner_;
  std::uint32_t lastNode_;
};

// Once every node has made its first record, the loop and the JSON Lines output allocate nothing
// per record: each node's state is kept, the record buffer reused, under either clock.
TEST(FeedTemplateAllocationTest, SteadyStateAllocatesNothingPerRecord) {
  const int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  sensornet::templates::TemplateError error;
  auto shape = sensornet::templates::RecordTemplate::parse(
      R"({"id":"{{uuid()}}","n":"{{node}}","i":"{{seq}}","t":"{{time}}","w":"{{walk(5, 1, 0, 9)}}",)"
      R"("s":"{{sine(60, 2, 1, 0.5, 3)}}","c":"{{choice('on', 'off')}}","x":"{{normal(0, 1)}}"})",
      error);
  ASSERT_TRUE(shape) << error.message();
  for (const std::uint32_t nodes : {1U, 3U}) {
    for (const sensornet::fleet::Clock clock :
         {sensornet::fleet::Clock::kReal, sensornet::fleet::Clock::kVirtual}) {
      FeedOptions o;
      o.count = kRounds;
      o.periodMs = 0;
      o.format = Format::kJsonLines;
      o.clock = clock;
      o.lastNode = nodes;
      o.recordTemplate = shape;
      sensornet::feed::FormattedOutput output(devNull, o.format, o.subscriber, o.criteria,
                                              o.csvLineEnd);
      CountingOutput counting(output, nodes);
      sensornet::feed::runFeed(o, 9, counting);
      EXPECT_EQ(counting.records, kRounds * nodes);
      EXPECT_EQ(counting.after[kRounds - 1] - counting.after[0], 0U)
          << nodes << " nodes, clock " << static_cast<int>(clock);
      EXPECT_GT(counting.after[0], 0U);  // the first records did allocate: the counter counts
    }
  }
  close(devNull);
}

}  // namespace
