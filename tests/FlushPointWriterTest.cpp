#include <gtest/gtest.h>

#include <random>
#include <string>

#include "FlushPointWriter.h"
#include "Generation.h"
#include "Program.h"
#include "RecordingBuffer.h"
#include "Report.h"

namespace {

using sensornet::testing::RecordingBuffer;

// Renders a whole publication into a stream buffer; returns whether the stream stayed good.
bool publishInto(std::streambuf& buffer) {
  Notification data;
  std::mt19937 rng(5489);
  data.generate(rng, DateTime::ClockReading{});
  std::ostream out(&buffer);
  sensornet::writePublication(out, data, sensornet::kProgramSubscriber,
                              sensornet::programCriteria());
  return out.good();
}

// A buffer that takes only part of each write is handed the rest: the same bytes, in the same
// order, as a buffer that takes everything at once.
TEST(StandardOutputTest, PartialWritesAreCompletedInOrder) {
  RecordingBuffer whole;
  ASSERT_TRUE(publishInto(whole));
  for (const std::size_t part : {1U, 7U, 100U, 4095U}) {
    RecordingBuffer partial(RecordingBuffer::Keep::kBytes, part);
    EXPECT_TRUE(publishInto(partial));
    EXPECT_EQ(partial.bytes, whole.bytes) << "at most " << part << " bytes a write";
    EXPECT_EQ(partial.syncs, whole.syncs);
  }
  EXPECT_GT(whole.bytes.size(), 30000U);
}

}  // namespace
