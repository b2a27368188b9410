// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "feed/DataSetQueue.h"

namespace {

using sensornet::feed::DataSetQueue;

// The record of data set `seq`, and its match object when `matches`: texts that tell the data
// sets apart, so a test sees which slot holds what.
std::string recordOf(std::uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }
std::string matchOf(std::uint64_t seq) { return "{\"match\":" + std::to_string(seq) + "}"; }

void pushDataSet(DataSetQueue& q, std::uint64_t seq, bool matches) {
  q.push(1, seq, recordOf(seq), matches ? matchOf(seq) : "");
}

// Pops every data set, checking that each slot holds the texts of its own sequence number;
// returns the sequence numbers in order.
std::vector<std::uint64_t> drain(DataSetQueue& q) {
  std::vector<std::uint64_t> seqs;
  while (!q.empty()) {
    const auto& d = q.front();
    EXPECT_EQ(d.record, recordOf(d.seq));
    EXPECT_EQ(d.match, d.match.empty() ? "" : matchOf(d.seq));
    seqs.push_back(d.seq);
    q.pop();
  }
  return seqs;
}

TEST(DataSetQueueTest, KeepsOrderAcrossTheWrapAround) {
  DataSetQueue q(3);
  std::vector<std::uint64_t> popped;
  // Two in, one out, for many rounds: head and tail pass the end of the slots again and again.
  std::uint64_t next = 1;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 2 && q.size() < q.capacity(); ++i, ++next)
      pushDataSet(q, next, next % 2 == 0);
    popped.push_back(q.front().seq);
    q.pop();
  }
  for (const std::uint64_t seq : drain(q)) popped.push_back(seq);
  ASSERT_EQ(popped.size(), next - 1);
  for (std::size_t i = 0; i < popped.size(); ++i) EXPECT_EQ(popped[i], i + 1);
  EXPECT_EQ(q.dropped(), 0U);
}

TEST(DataSetQueueTest, AFullQueueDropsTheOldestAndCountsIt) {
  const struct {
    std::size_t capacity;
    int pushes;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {1, 1, {1}}, {1, 4, {4}}, {2, 2, {1, 2}}, {2, 5, {4, 5}}, {3, 7, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.pushes << " pushes");
    DataSetQueue q(c.capacity);
    std::uint64_t drops = 0;
    for (int i = 1; i <= c.pushes; ++i) {
      const bool dropped = q.push(1, i, recordOf(i), matchOf(i));
      EXPECT_EQ(dropped, static_cast<std::size_t>(i) > c.capacity) << "push " << i;
      drops += dropped ? 1 : 0;
      EXPECT_EQ(q.dropped(), drops);
    }
    EXPECT_EQ(q.dropped(), c.pushes - c.kept.size());
    EXPECT_EQ(drain(q), c.kept);
  }
}

// The pending messages are those of every queued data set (one for a record alone, two with a
// match object) less those its front has handed over to the client.
TEST(DataSetQueueTest, PendingMessagesLeaveOutWhatWasHandedOver) {
  const struct {
    std::vector<bool> matches;  // one entry a data set, oldest first
    int handedOver;             // of the front data set
    std::uint64_t pending;
  } cases[] = {
      {{}, 0, 0},
      {{false}, 0, 1},
      {{true}, 0, 2},
      {{true}, 1, 1},
      {{true, false, true}, 0, 5},
      {{true, false, true}, 1, 4},
      {{false, true}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.matches.size() << " data sets, " << c.handedOver << " handed over");
    DataSetQueue q(4);
    for (std::size_t i = 0; i < c.matches.size(); ++i) pushDataSet(q, i + 1, c.matches[i]);
    if (!q.empty()) q.front().handedOver = c.handedOver;
    EXPECT_EQ(q.pendingMessages(), c.pending);
  }
}

// A data set whose record the client holds but not its match object is never dropped: the match
// object must follow. The next oldest goes instead, and only a data set of which nothing was
// handed over counts as dropped.
TEST(DataSetQueueTest, AHalfHandedDataSetIsKeptAndTheNextOldestDropped) {
  const struct {
    std::size_t capacity;
    int pushesAfter;  // pushes onto the full queue once its front is half handed over
    std::vector<std::uint64_t> kept;
  } cases[] = {
      // Room for one: the half-handed data set stays, every new one is dropped.
      {1, 1, {1}}, {1, 3, {1}}, {2, 1, {1, 3}}, {2, 3, {1, 5}}, {3, 2, {1, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.capacity << ", " << c.pushesAfter << " pushes");
    DataSetQueue q(c.capacity);
    std::uint64_t seq = 1;
    while (q.size() < q.capacity()) pushDataSet(q, seq++, true);
    q.front().handedOver = 1;
    for (int i = 0; i < c.pushesAfter; ++i) {
      EXPECT_TRUE(q.push(1, seq, recordOf(seq), matchOf(seq)));
      ++seq;
      // The front is still the data set the client holds half of, waiting for its match object.
      EXPECT_EQ(q.front().seq, 1U);
      EXPECT_EQ(q.front().handedOver, 1);
    }
    EXPECT_EQ(q.dropped(), static_cast<std::uint64_t>(c.pushesAfter));
    // One message of the front is with the client; the others wait, two a data set.
    EXPECT_EQ(q.pendingMessages(), 1 + 2 * (c.kept.size() - 1));
    EXPECT_EQ(drain(q), c.kept);
  }
}

// Queues sharing one budget of bytes: a push past it drops its own queue's oldest data sets until
// the new one fits, or, when its queue holds none (the budget spent by another queue), the new one;
// every byte of a popped, dropped or destroyed data set goes back to the budget.
TEST(DataSetQueueTest, QueuesShareOneBudgetOfBytes) {
  // recordOf(n) and matchOf(n) of one digit are 9 and 11 bytes: 20 a matching data set.
  const struct {
    std::uint64_t limit;
    int pushesOther;  // matching data sets of the other queue, seqs 1, 2, ...
    int pushesOwn;    // then of this queue, seqs 5, 6, ...
    std::vector<std::uint64_t> keptOwn;
    std::uint64_t droppedOwn;
  } cases[] = {
      {100, 0, 4, {5, 6, 7, 8}, 0},  // room for five
      {60, 0, 4, {6, 7, 8}, 1},      // room for three: the oldest goes
      {40, 2, 2, {}, 2},             // the other holds it all: each new one goes
      {60, 2, 3, {7}, 2},            // room for one beside the other's two
      {19, 0, 2, {}, 2},             // not even one fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << ", " << c.pushesOther << " + " << c.pushesOwn);
    sensornet::feed::QueueBudget budget{c.limit, 0};
    {
      DataSetQueue other(10, &budget);
      DataSetQueue own(10, &budget);
      for (int i = 1; i <= c.pushesOther; ++i) pushDataSet(other, i, true);
      for (int i = 0; i < c.pushesOwn; ++i) pushDataSet(own, 5 + i, true);
      EXPECT_EQ(own.dropped(), c.droppedOwn);
      EXPECT_EQ(other.dropped(), 0U);
      EXPECT_LE(budget.used, c.limit);
      EXPECT_EQ(budget.used, 20 * (other.size() + own.size()));
      EXPECT_EQ(drain(own), c.keptOwn);
      EXPECT_EQ(budget.used, 20 * other.size());
    }
    EXPECT_EQ(budget.used, 0U);
  }
}

// A queue takes its slots as it needs them, up to its capacity, and keeps its order while it
// grows past a wrapped head.
TEST(DataSetQueueTest, GrowsAsNeededInOrder) {
  DataSetQueue q(6);
  pushDataSet(q, 1, false);
  pushDataSet(q, 2, true);
  q.pop();  // the head now past the first slot
  for (std::uint64_t seq = 3; seq <= 7; ++seq) pushDataSet(q, seq, seq % 2 == 0);
  EXPECT_EQ(q.dropped(), 0U);
  EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
  pushDataSet(q, 8, true);
  EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{8}));
}

// An emptied queue's slot keeps its record's memory for the next data set, which swapIn shows by
// the string it gives back; after releaseIdle() it gives back one that holds none.
TEST(DataSetQueueTest, AnIdleSlotKeepsItsMemoryUntilReleased) {
  DataSetQueue q(4);
  const auto handOver = [&q](std::string record) {
    std::string match;
    q.swapIn(1, 0, record, match);
    q.front().handedOver = q.front().messages();
    q.pop();
    return record;  // the slot's old string
  };
  handOver(std::string(25000, 'r'));
  EXPECT_GE(handOver(std::string(10, 'r')).capacity(), 25000U);
  handOver(std::string(25000, 'r'));
  q.releaseIdle();
  EXPECT_LT(handOver(std::string(10, 'r')).capacity(), 1000U);
}

}  // namespace
