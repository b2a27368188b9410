// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "src/FlushPointWriter.h"
#include "testing/RecordingBuffer.h"
#include "testing/ReportReplay.h"

namespace {

using sensornet::testing::publishSampleInto;
using sensornet::testing::RecordingBuffer;

// A buffer that takes only part of each write is handed the rest: the same bytes, in the same
// order, as a buffer that takes everything at once.
TEST(FlushPointWriterTest, PartialWritesAreCompletedInOrder) {
  RecordingBuffer whole;
  ASSERT_TRUE(publishSampleInto(whole));
  for (const std::size_t part : {1U, 7U, 100U, 4095U}) {
    RecordingBuffer partial(RecordingBuffer::Keep::kBytes, part);
    EXPECT_TRUE(publishSampleInto(partial));
    EXPECT_EQ(partial.bytes, whole.bytes) << "at most " << part << " bytes a write";
    EXPECT_EQ(partial.syncs, whole.syncs);
  }
  EXPECT_GT(whole.bytes.size(), 30000U);
}

}  // namespace
