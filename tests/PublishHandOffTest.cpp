// SPDX-License-Identifier: MIT
// The door between the feed's thread and the publisher's loop, in process: a push waiting for
// room and what releases it, the wake-ups it costs, and the bytes it takes without a copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "feed/PublishHandOff.h"
#include "testing/CaseName.h"

namespace sensornet::testing {
namespace {

using feed::DataSetQueue;
using feed::PublishHandOff;
using namespace std::chrono_literals;

// The writes to the eventfd since the last read, 0 for none.
std::uint64_t wakeUps(const PublishHandOff& handOff) {
  std::uint64_t count = 0;
  if (::read(handOff.wakeFd(), &count, sizeof count) != sizeof count) return 0;
  return count;
}

void push(PublishHandOff& handOff, std::uint64_t seq, const std::stop_token& stop = {}) {
  std::string record = "record " + std::to_string(seq);
  std::string match;
  handOff.push(0, 1, seq, record, match, stop);
}

// The sequence numbers in the queue of connection 0, oldest first; the queue is emptied.
std::vector<std::uint64_t> takeAll(PublishHandOff& handOff) {
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> own, lines;
  handOff.take(
      [&](std::uint32_t, DataSetQueue& q) {
        while (!q.empty()) {
          seqs.push_back(q.front().seq);
          q.pop();
        }
      },
      {}, own, lines);
  return seqs;
}

// What releases a push that waits for room in the full queue of a connection that is up.
struct ReleaseCase {
  const char* name;
  std::function<void(PublishHandOff&, std::stop_source&)> release;
  std::vector<std::uint64_t> queued;  // after the release, oldest first
  std::uint64_t dropped;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class PublishHandOffReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(PublishHandOffReleaseTest, AWaitingPushIsReleased) {
  const ReleaseCase& c = GetParam();
  PublishHandOff handOff(1, /*queueSize=*/2, /*budgetBytes=*/1 << 20);
  ASSERT_TRUE(handOff.openWake());
  handOff.setUp(0, true);
  push(handOff, 0);
  push(handOff, 1);
  std::stop_source stop;
  std::future<void> third =
      std::async(std::launch::async, [&] { push(handOff, 2, stop.get_token()); });
  // Still waiting: the queue is full and the connection up.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  c.release(handOff, stop);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handOff.dropped(), c.dropped);
  EXPECT_EQ(takeAll(handOff), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishHandOffReleaseTest,
    ::testing::Values(
        // The loop takes one: room for the third, nothing dropped.
        ReleaseCase{"a take makes room",
                    [](PublishHandOff& h, std::stop_source&) {
                      std::vector<std::string> own, lines;
                      h.take([](std::uint32_t, DataSetQueue& q) { q.pop(); }, {}, own, lines);
                    },
                    {1, 2},
                    0},
        // A stop ends the wait; the data set then drops the oldest, as for a connection down.
        ReleaseCase{"a stop request",
                    [](PublishHandOff&, std::stop_source& s) { s.request_stop(); },
                    {1, 2},
                    1},
        ReleaseCase{"the connection going down",
                    [](PublishHandOff& h, std::stop_source&) { h.setUp(0, false); },
                    {1, 2},
                    1},
        // A failed run queues nothing more.
        ReleaseCase{
            "a failure", [](PublishHandOff& h, std::stop_source&) { h.fail(); }, {0, 1}, 0}),
    caseName<ReleaseCase>);

TEST(PublishHandOffTest, AFailedRunQueuesNothingWithoutWaiting) {
  PublishHandOff handOff(1, 2, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  handOff.fail();
  push(handOff, 0);
  EXPECT_EQ(handOff.queued(), 0U);
  EXPECT_EQ(handOff.pushes(), 0U);
}

TEST(PublishHandOffTest, TheDataSetsBetweenTwoTakesCostOneWakeUp) {
  PublishHandOff handOff(3, 10, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  EXPECT_EQ(wakeUps(handOff), 0U);
  for (std::uint64_t seq = 0; seq < 5; ++seq) {
    std::string record = "r", match;
    handOff.push(static_cast<std::uint32_t>(seq % 3), 1, seq, record, match, {});
  }
  EXPECT_EQ(wakeUps(handOff), 1U);
  EXPECT_FALSE(handOff.urgent());
  EXPECT_TRUE(handOff.pending());
  EXPECT_EQ(handOff.queued(), 5U);
  // One look at each connection that got data sets, once each however many it got.
  std::vector<std::uint32_t> looked;
  std::vector<std::string> own, lines;
  EXPECT_EQ(handOff.take(
                [&](std::uint32_t k, DataSetQueue& q) {
                  looked.push_back(k);
                  while (!q.empty()) q.pop();
                },
                {}, own, lines),
            5U);
  EXPECT_EQ(looked, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(handOff.queued(), 0U);
  EXPECT_FALSE(handOff.pending());
}

// A take that found data sets arms the hand-off: the loop takes again a tick later on its own, so
// the data sets of a steady feed write nothing, while urgent work still wakes it. A take that
// finds none disarms it, and the next data set wakes the loop again.
TEST(PublishHandOffTest, ASteadyFeedWakesTheLoopOnlyAfterATakeFoundNothing) {
  PublishHandOff handOff(1, 10, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  EXPECT_FALSE(handOff.armed());
  push(handOff, 0);
  EXPECT_EQ(wakeUps(handOff), 1U);
  EXPECT_EQ(takeAll(handOff), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(handOff.armed());
  for (std::uint64_t seq = 1; seq < 4; ++seq) {
    push(handOff, seq);
    EXPECT_EQ(wakeUps(handOff), 0U) << seq;
  }
  EXPECT_TRUE(handOff.pending());
  EXPECT_FALSE(handOff.urgent());
  EXPECT_EQ(takeAll(handOff), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(handOff.armed());
  // A task must not wait for the tick.
  handOff.post([] {});
  EXPECT_EQ(wakeUps(handOff), 1U);
  EXPECT_TRUE(handOff.urgent());
  // Nothing fresh at this take: disarmed.
  EXPECT_TRUE(takeAll(handOff).empty());
  EXPECT_FALSE(handOff.armed());
  push(handOff, 4);
  EXPECT_EQ(wakeUps(handOff), 1U);
  EXPECT_EQ(takeAll(handOff), (std::vector<std::uint64_t>{4}));
}

TEST(PublishHandOffTest, AFullQueueWakesTheLoopAtOnceEvenBetweenTakes) {
  PublishHandOff handOff(1, 1, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  handOff.setUp(0, true);
  push(handOff, 0);  // the tick's wake-up
  EXPECT_FALSE(handOff.urgent());
  std::future<void> second = std::async(std::launch::async, [&] { push(handOff, 1); });
  // The full queue writes once more, for a loop that waits for its tick, and says it is urgent.
  std::uint64_t writes = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       writes < 2 && std::chrono::steady_clock::now() < until;)
    writes += wakeUps(handOff);
  EXPECT_EQ(writes, 2U);
  EXPECT_TRUE(handOff.urgent());
  EXPECT_EQ(takeAll(handOff), (std::vector<std::uint64_t>{0}));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(takeAll(handOff), (std::vector<std::uint64_t>{1}));
}

TEST(PublishHandOffTest, TheRecordMovesIntoTheQueueWithoutACopy) {
  PublishHandOff handOff(1, 4, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  std::string record(5000, 'r');  // beyond any small-string buffer
  std::string match(3000, 'm');
  const char* recordBytes = record.data();
  const char* matchBytes = match.data();
  handOff.push(0, 7, 42, record, match, {});
  std::vector<std::string> own, lines;
  handOff.take(
      [&](std::uint32_t, DataSetQueue& q) {
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.front().record.data(), recordBytes);
        EXPECT_EQ(q.front().match.data(), matchBytes);
        EXPECT_EQ(q.front().record, std::string(5000, 'r'));
        EXPECT_EQ(q.front().node, 7U);
        EXPECT_EQ(q.front().seq, 42U);
      },
      {}, own, lines);
}

TEST(PublishHandOffTest, DropLinesFollowTheLoopsOwnLinesAndComeOnceASecond) {
  PublishHandOff handOff(2, 1, 1 << 20);
  ASSERT_TRUE(handOff.openWake());
  for (std::uint64_t seq = 0; seq < 4; ++seq) push(handOff, seq);  // down: each drops the last
  EXPECT_EQ(handOff.dropped(), 3U);
  EXPECT_TRUE(handOff.urgent());
  std::vector<std::string> own = {"lost connection 1 of 2"}, lines;
  handOff.take([](std::uint32_t, DataSetQueue&) {}, {}, own, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lost connection 1 of 2",
                       "the queue of connection 1 of 2 (1 data sets, 256 MiB over all "
                       "connections) is full; dropped 1 data sets so far"}));
  EXPECT_TRUE(own.empty());
  // At the reconnection, the count of the outage.
  std::vector<std::string> atReconnection;
  handOff.reportDropsAtReconnection(0, atReconnection);
  EXPECT_EQ(atReconnection, (std::vector<std::string>{
                                "the queue of connection 1 of 2 (1 data sets, 256 MiB over all "
                                "connections) is full; dropped 3 data sets so far"}));
  atReconnection.clear();
  handOff.reportDropsAtReconnection(0, atReconnection);
  EXPECT_TRUE(atReconnection.empty());  // nothing new since
}

}  // namespace
}  // namespace sensornet::testing
