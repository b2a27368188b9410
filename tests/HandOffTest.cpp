// SPDX-License-Identifier: MIT
// The fleet check's two small parts with a life of their own: the seq bit set against a plain
// std::set of the same seqs, and the bounded hand-off between two threads (its bounds of
// messages and bytes, its order, that a full one lets its writer go once a message is taken, and
// its batches: when a gathering reader wakes, and that a batch held counts against the bounds).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check/HandOff.h"
#include "check/SeqBits.h"

namespace {

using sensornet::check::FleetMessage;
using sensornet::check::HandOff;
using sensornet::check::SeqBits;
using namespace std::chrono_literals;

// The first seq from `from` on that `set` does not hold.
std::uint64_t nextClearOf(const std::set<std::uint64_t>& set, std::uint64_t from) {
  while (set.count(from) != 0) ++from;
  return from;
}

// Random sets of seqs, dense and sparse, across word edges: test() and nextClear() from every
// seq up to past the highest agree with the set.
TEST(SeqBitsTest, AgreesWithASetOfTheSameSeqs) {
  std::mt19937 rng(11);
  for (const std::uint64_t span : {1U, 63U, 64U, 65U, 130U, 700U}) {
    for (const unsigned percent : {0U, 10U, 50U, 90U, 100U}) {
      SCOPED_TRACE(std::to_string(span) + " seqs, " + std::to_string(percent) + " % set");
      std::set<std::uint64_t> model;
      SeqBits bits;
      for (std::uint64_t seq = 0; seq < span; ++seq) {
        if (rng() % 100 < percent) {
          model.insert(seq);
          bits.set(seq);
        }
      }
      for (std::uint64_t seq = 0; seq < span + 130; ++seq) {
        ASSERT_EQ(bits.test(seq), model.count(seq) != 0) << seq;
        ASSERT_EQ(bits.nextClear(seq), nextClearOf(model, seq)) << seq;
      }
    }
  }
}

FleetMessage message(std::uint64_t seq, std::size_t bytes) {
  FleetMessage m;
  m.kind = FleetMessage::Kind::kRecord;
  m.seq = seq;
  m.bytes.assign(bytes, 'x');
  return m;
}

// Pushes `m` on another thread; the future is ready once the push returned.
std::future<void> pushLater(HandOff& queue, FleetMessage m) {
  return std::async(std::launch::async, [&queue, m]() mutable { queue.push(m); });
}

TEST(HandOffTest, FirstInFirstOut) {
  HandOff queue(4, 1000);
  for (std::uint64_t seq = 0; seq < 10; ++seq) {
    FleetMessage in = message(seq, seq);
    queue.push(in);
    FleetMessage out;
    queue.pop(out);
    EXPECT_EQ(out.seq, seq);
    EXPECT_EQ(out.bytes.size(), seq);
  }
}

// A bound of messages or of bytes holds the writer until the reader takes one; a message larger
// than the bound still goes into an empty hand-off.
TEST(HandOffTest, AFullHandOffHoldsItsWriterUntilAMessageIsTaken) {
  struct Case {
    const char* name;
    std::size_t capacity, maxBytes, first, second, waiting;
  };
  const Case cases[] = {
      {"two messages", 2, 1000, 10, 10, 10},
      {"ten bytes", 8, 10, 6, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOff queue(c.capacity, c.maxBytes);
    FleetMessage a = message(0, c.first), b = message(1, c.second);
    queue.push(a);
    queue.push(b);
    std::future<void> third = pushLater(queue, message(2, c.waiting));
    // It cannot have gone in: the hand-off is full until a message is taken.
    EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
    FleetMessage out;
    queue.pop(out);
    EXPECT_EQ(out.seq, 0U);
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    queue.pop(out);
    EXPECT_EQ(out.seq, 1U);
    queue.pop(out);
    EXPECT_EQ(out.seq, 2U);
  }
  HandOff queue(4, 10);
  FleetMessage large = message(7, 1000);
  queue.push(large);  // would wait for ever if an oversized message never fitted
  FleetMessage out;
  queue.pop(out);
  EXPECT_EQ(out.bytes.size(), 1000U);
}

// A reader waiting on an empty hand-off wakes for the first message.
TEST(HandOffTest, AReaderWaitsForTheFirstMessage) {
  HandOff queue(2, 100);
  std::promise<std::uint64_t> got;
  std::thread reader([&] {
    FleetMessage out;
    queue.pop(out);
    got.set_value(out.seq);
  });
  FleetMessage in = message(42, 5);
  queue.push(in);
  std::future<std::uint64_t> seq = got.get_future();
  ASSERT_EQ(seq.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seq.get(), 42U);
  reader.join();
}

// A reader that gathers batches with a gather time far past the test's bound: whatever returns
// within the bound was woken by the hand-off's own rules, not by the end of the wait.
constexpr auto kNever = std::chrono::hours(1);

// Starts a popBatch() on another thread and returns once it gathers (within 10 s).
std::future<std::size_t> popBatchLater(HandOff& queue, std::vector<FleetMessage>& batch) {
  std::future<std::size_t> taken =
      std::async(std::launch::async, [&queue, &batch] { return queue.popBatch(batch); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!queue.gathering() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(queue.gathering());
  return taken;
}

// The reader wakes once for half the capacity, not for each message, and takes them in one
// batch, in order.
TEST(HandOffTest, AGatheringReaderWakesForHalfTheCapacity) {
  HandOff queue(8, 1000, kNever);
  ASSERT_EQ(queue.batchSize(), 4U);
  std::vector<FleetMessage> batch(queue.batchSize());
  std::future<std::size_t> taken = popBatchLater(queue, batch);
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    FleetMessage in = message(seq, 1);
    queue.push(in);
  }
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
  FleetMessage in = message(3, 1);
  queue.push(in);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(taken.get(), 4U);
  for (std::uint64_t seq = 0; seq < 4; ++seq) EXPECT_EQ(batch[seq].seq, seq);
}

// What must not wait for the gather time wakes a gathering reader at once: the end, and a writer
// that finds no room (here for the bytes: 40 + 70 > 100).
TEST(HandOffTest, TheEndAndAWaitingWriterWakeAGatheringReader) {
  {
    HandOff queue(8, 1000, kNever);
    std::vector<FleetMessage> batch(queue.batchSize());
    std::future<std::size_t> taken = popBatchLater(queue, batch);
    FleetMessage record = message(0, 1);
    queue.push(record);
    FleetMessage end;
    queue.push(end);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(taken.get(), 2U);
    EXPECT_EQ(batch[1].kind, FleetMessage::Kind::kEnd);
  }
  HandOff queue(8, 100, kNever);
  std::vector<FleetMessage> batch(queue.batchSize());
  std::future<std::size_t> taken = popBatchLater(queue, batch);
  FleetMessage first = message(0, 40);
  queue.push(first);
  std::future<void> second = pushLater(queue, message(1, 70));
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(taken.get(), 1U);
  EXPECT_EQ(batch[0].seq, 0U);
  // The batch still holds its 40 bytes: the writer goes on only once it is given back.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  taken = std::async(std::launch::async, [&queue, &batch] { return queue.popBatch(batch); });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(taken.get(), 1U);
  EXPECT_EQ(batch[0].seq, 1U);
}

// A batch counts against the bound of messages until the next popBatch(): four slots, a batch of
// two taken, two waiting, and a fifth message waits for the batch to be given back.
TEST(HandOffTest, ABatchHeldByItsReaderStillCountsAgainstTheBound) {
  HandOff queue(4, 1000);
  std::vector<FleetMessage> batch(queue.batchSize());
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    FleetMessage in = message(seq, 1);
    queue.push(in);
  }
  ASSERT_EQ(queue.popBatch(batch), 2U);
  std::future<void> fifth = pushLater(queue, message(4, 1));
  EXPECT_EQ(fifth.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(queue.popBatch(batch), 2U);
  EXPECT_EQ(batch[0].seq, 2U);
  EXPECT_EQ(batch[1].seq, 3U);
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(queue.popBatch(batch), 1U);
  EXPECT_EQ(batch[0].seq, 4U);
}

// A lone message waits at most the gather time: the reader is not left asleep for ever.
TEST(HandOffTest, ALoneMessageReachesAGatheringReader) {
  HandOff queue(8, 1000, std::chrono::milliseconds(20));
  std::vector<FleetMessage> batch(queue.batchSize());
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    std::future<std::size_t> taken =
        std::async(std::launch::async, [&queue, &batch] { return queue.popBatch(batch); });
    FleetMessage in = message(seq, 1);
    queue.push(in);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(taken.get(), 1U);
    EXPECT_EQ(batch[0].seq, seq);
  }
}

}  // namespace
