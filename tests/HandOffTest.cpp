// SPDX-License-Identifier: MIT
// The fleet check's two small parts with a life of their own: the seq bit set against a plain
// std::set of the same seqs, and the bounded hand-off between two threads (its bounds of
// messages and bytes, its order, and that a full one lets its writer go once a message is taken).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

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

}  // namespace
