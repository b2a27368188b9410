// SPDX-License-Identifier: MIT
// One connection's state machine, window and limits, in process: tables of named cases worked by
// hand, and the in-flight window against a plain model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "feed/MqttConnection.h"
#include "testing/CaseName.h"

namespace sensornet::testing {
namespace {

using feed::ConnackLimits;
using feed::InFlight;
using feed::MqttConnection;
using mqtt::MqttVersion;
using State = MqttConnection::State;
using namespace std::chrono_literals;

// The window and limits a CONNACK sets, for the run's QoS and protocol.
struct WindowCase {
  const char* name;
  int qos;
  MqttVersion version;
  ConnackLimits limits;
  std::uint64_t window;  // what canSend() allows in flight
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ConnectionWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ConnectionWindowTest, TheConnackSetsTheWindow) {
  const WindowCase& c = GetParam();
  MqttConnection connection(0, c.qos, /*maxInflight=*/20);
  EXPECT_FALSE(connection.canSend());  // not up yet
  connection.attempting(MqttConnection::Clock::now());
  EXPECT_FALSE(connection.canSend());
  connection.accept(c.limits, c.version);
  EXPECT_EQ(connection.window(), c.window);
  // Exactly the window goes out, then no more until one is acknowledged.
  for (std::uint64_t k = 0; k < c.window; ++k) {
    ASSERT_TRUE(connection.canSend()) << k;
    connection.handedOver(static_cast<int>(k + 1), true);
  }
  EXPECT_FALSE(connection.canSend());
  EXPECT_EQ(connection.acknowledged(1), 1);
  EXPECT_TRUE(connection.canSend());
  EXPECT_EQ(connection.acknowledged(1), -1);  // once only
  EXPECT_EQ(connection.maxQos(), c.limits.maxQos);
  EXPECT_EQ(connection.maxPacket(), c.limits.maxPacket);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionWindowTest,
    ::testing::Values(
        // QoS 0 takes no part in the broker's quota: 256 unwritten, whatever the CONNACK says.
        WindowCase{"QoS 0 under MQTT 5", 0, MqttVersion::k5, {20, 2, 0}, 256},
        WindowCase{"QoS 0 under 3.1.1", 0, MqttVersion::k311, {}, 256},
        // MQTT 5: the broker's Receive Maximum.
        WindowCase{"QoS 1 takes the Receive Maximum", 1, MqttVersion::k5, {20, 2, 0}, 20},
        WindowCase{"QoS 2 takes a Receive Maximum of 1", 2, MqttVersion::k5, {1, 2, 0}, 1},
        WindowCase{"QoS 1 with a packet limit", 1, MqttVersion::k5, {7, 1, 1000}, 7},
        // 3.1.1 has no Receive Maximum: --max-inflight (20 here).
        WindowCase{"QoS 1 under 3.1.1 takes max inflight", 1, MqttVersion::k311, {}, 20}),
    caseName<WindowCase>);

// A run of events on one connection, and what each says to the loop.
enum class Event { kAttempt, kAccept, kAcceptLowQos, kRefuse, kLose };

struct Step {
  Event event;
  State after;
  bool flag = false;  // kAccept: reconnected; kAcceptLowQos: qosTooLow; kLose: wasUp
};

struct LifeCase {
  const char* name;
  std::uint32_t index;
  std::vector<Step> steps;
  unsigned backoffs;      // nextDelay() calls after the last step
  long long lastDelayMs;  // the last of them at a draw of 1: the whole step
};

void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLifeTest : public ::testing::TestWithParam<LifeCase> {};

TEST_P(ConnectionLifeTest, EachEventLeadsToItsState) {
  const LifeCase& c = GetParam();
  MqttConnection connection(c.index, /*qos=*/1, 20);
  EXPECT_EQ(connection.state(), State::kIdle);
  EXPECT_FALSE(connection.attempted());
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    switch (s.event) {
      case Event::kAttempt:
        connection.attempting(MqttConnection::Clock::now());
        EXPECT_TRUE(connection.attempted());
        break;
      case Event::kAccept:
        EXPECT_EQ(connection.accept({20, 2, 0}, MqttVersion::k5).reconnected, s.flag) << i;
        EXPECT_TRUE(connection.accepted());
        break;
      case Event::kAcceptLowQos:
        EXPECT_EQ(connection.accept({20, 0, 0}, MqttVersion::k5).qosTooLow, s.flag) << i;
        break;
      case Event::kRefuse:
        connection.refuse(0x87);
        EXPECT_EQ(connection.refusal(), 0x87);
        break;
      case Event::kLose:
        EXPECT_EQ(connection.lose().wasUp, s.flag) << i;
        EXPECT_EQ(connection.takeUnreportedLoss(), s.flag) << i;
        EXPECT_FALSE(connection.takeUnreportedLoss()) << i;  // said once
        break;
    }
    EXPECT_EQ(connection.state(), s.after) << "after step " << i;
  }
  long long delay = 0;
  for (unsigned k = 0; k < c.backoffs; ++k) delay = connection.nextDelay(1.0).count();
  EXPECT_EQ(delay, c.lastDelayMs);
}

using E = Event;
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionLifeTest,
    ::testing::Values(
        LifeCase{"up at the first attempt",
                 1,
                 {{E::kAttempt, State::kConnecting}, {E::kAccept, State::kUp, false}},
                 0,
                 0},
        // No answer (a reset, a timeout): backing off, without having been up; the steps grow
        // 1, 2, 4 s.
        LifeCase{"a failed first attempt backs off",
                 1,
                 {{E::kAttempt, State::kConnecting}, {E::kLose, State::kBackingOff, false}},
                 3,
                 4000},
        LifeCase{"lost and back is a reconnection",
                 1,
                 {{E::kAttempt, State::kConnecting},
                  {E::kAccept, State::kUp, false},
                  {E::kLose, State::kBackingOff, true},
                  {E::kAttempt, State::kConnecting},
                  {E::kLose, State::kBackingOff, false},
                  {E::kAttempt, State::kConnecting},
                  {E::kAccept, State::kUp, true}},
                 1,
                 1000},
        // A refused attempt ends as a loss; the refusal stays until taken.
        LifeCase{"refused then lost",
                 1,
                 {{E::kAttempt, State::kConnecting},
                  {E::kRefuse, State::kConnecting},
                  {E::kLose, State::kBackingOff, false}},
                 0,
                 0},
        // A lower Maximum QoS than --qos 1: the first connection's first answer is connect()'s to
        // judge, any later one fails the run.
        LifeCase{"the first connection's first low QoS is not judged here",
                 0,
                 {{E::kAttempt, State::kConnecting}, {E::kAcceptLowQos, State::kUp, false}},
                 0,
                 0},
        LifeCase{"a later connection's low QoS fails",
                 4,
                 {{E::kAttempt, State::kConnecting}, {E::kAcceptLowQos, State::kUp, true}},
                 0,
                 0},
        LifeCase{"a low QoS after a reconnection fails",
                 0,
                 {{E::kAttempt, State::kConnecting},
                  {E::kAccept, State::kUp, false},
                  {E::kLose, State::kBackingOff, true},
                  {E::kAttempt, State::kConnecting},
                  {E::kAcceptLowQos, State::kUp, true}},
                 0,
                 0},
        // Six failed attempts: 1, 2, 4, 8, 16, then 30 s, not 32.
        LifeCase{"the back-off stops at 30 s",
                 2,
                 {{E::kAttempt, State::kConnecting}, {E::kLose, State::kBackingOff, false}},
                 6,
                 30000}),
    caseName<LifeCase>);

TEST(ConnectionTest, AcceptanceSetsTheBackoffBackToItsFirstStep) {
  MqttConnection connection(0, 1, 20);
  connection.attempting(MqttConnection::Clock::now());
  connection.lose();
  EXPECT_EQ(connection.nextDelay(1.0), 1000ms);
  EXPECT_EQ(connection.nextDelay(1.0), 2000ms);
  connection.attempting(MqttConnection::Clock::now());
  connection.accept({}, MqttVersion::k5);
  connection.lose();
  EXPECT_EQ(connection.nextDelay(1.0), 1000ms);
}

TEST(ConnectionTest, QoS0MessagesAreLostWithTheConnectionOthersStay) {
  for (const int qos : {0, 1, 2}) {
    MqttConnection connection(0, qos, 20);
    connection.attempting(MqttConnection::Clock::now());
    connection.accept({}, MqttVersion::k5);
    for (int mid = 1; mid <= 5; ++mid) connection.handedOver(mid, mid % 2 == 1);
    EXPECT_EQ(connection.acknowledged(3), 1);
    const MqttConnection::Loss loss = connection.lose();
    EXPECT_EQ(loss.lostQos0, qos == 0 ? 4U : 0U) << qos;
    EXPECT_EQ(connection.inFlight(), qos == 0 ? 0U : 4U) << qos;
  }
}

TEST(ConnectionTest, AnAttemptIsOverdueOnlyPastItsBound) {
  MqttConnection connection(0, 1, 20);
  const auto start = MqttConnection::Clock::now();
  EXPECT_FALSE(connection.overdue(start + 1h, 10s));  // idle: no attempt to be overdue
  connection.attempting(start);
  EXPECT_FALSE(connection.overdue(start + 10s, 10s));
  EXPECT_TRUE(connection.overdue(start + 10s + 1ms, 10s));
  EXPECT_EQ(connection.waited(start + 2500ms), 2500ms);
  connection.accept({}, MqttVersion::k5);
  EXPECT_FALSE(connection.overdue(start + 1h, 10s));
}

TEST(ConnectionTest, ARefusalIsNamedOnceForEachReasonInARow) {
  MqttConnection connection(0, 1, 20);
  EXPECT_TRUE(connection.newRefusal("Not authorized"));
  EXPECT_FALSE(connection.newRefusal("Not authorized"));
  EXPECT_TRUE(connection.newRefusal("Server unavailable"));
  EXPECT_TRUE(connection.newRefusal("Not authorized"));
  // Back up: the next refusal is news again.
  connection.attempting(MqttConnection::Clock::now());
  connection.accept({}, MqttVersion::k5);
  connection.lose();
  connection.attempting(MqttConnection::Clock::now());
  connection.accept({}, MqttVersion::k5);
  EXPECT_TRUE(connection.newRefusal("Not authorized"));
}

// The PUBLISH packet's size, worked by hand: 1 byte of type, the remaining length in 7-bit
// groups, the topic with its 2-byte length, 2 bytes of packet identifier above QoS 0, 1 byte of
// no properties under MQTT 5.
struct PacketCase {
  const char* name;
  std::size_t topic;
  std::size_t payload;
  int qos;
  MqttVersion version;
  std::uint64_t size;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class PacketSizeTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketSizeTest, CountsEveryByte) {
  const PacketCase& c = GetParam();
  EXPECT_EQ(feed::publishPacketSize(c.topic, c.payload, c.qos, c.version), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketSizeTest,
    ::testing::Values(
        // remaining 2 + 10 + 0 + 1 + 0 = 13: 1 + 1 + 13.
        PacketCase{"empty payload QoS 0 MQTT 5", 10, 0, 0, MqttVersion::k5, 15},
        // remaining 2 + 10 + 2 + 0 + 100 = 114.
        PacketCase{"QoS 1 under 3.1.1", 10, 100, 1, MqttVersion::k311, 116},
        // remaining 127: the last of one length byte (2 + 10 + 2 + 1 + 112).
        PacketCase{"remaining 127 takes one length byte", 10, 112, 1, MqttVersion::k5, 129},
        // remaining 128: two length bytes.
        PacketCase{"remaining 128 takes two", 10, 113, 1, MqttVersion::k5, 131},
        // remaining 16383 and 16384 (2 + 10 + 2 + 1 + payload).
        PacketCase{"remaining 16383 takes two", 10, 16368, 2, MqttVersion::k5, 16386},
        PacketCase{"remaining 16384 takes three", 10, 16369, 2, MqttVersion::k5, 16388},
        // remaining 2097152 = 2^21: four.
        PacketCase{"remaining 2 MiB takes four", 10, 2097137, 1, MqttVersion::k5, 2097157}),
    caseName<PacketCase>);

TEST(ConnectionTest, TheMaximumPacketSizeIsInclusive) {
  MqttConnection connection(0, 1, 20);
  connection.attempting(MqttConnection::Clock::now());
  connection.accept({20, 2, 0}, MqttVersion::k5);
  EXPECT_TRUE(connection.fits(1ULL << 40));  // 0: no limit
  connection.lose();
  connection.attempting(MqttConnection::Clock::now());
  connection.accept({20, 2, 131}, MqttVersion::k5);
  EXPECT_TRUE(connection.fits(131));
  EXPECT_FALSE(connection.fits(132));
}

// The in-flight window against a map of what is live: pushes and takes in an order that is
// mostly, not always, the order of the pushes, through several growths of the ring.
TEST(InFlightTest, MatchesAPlainModelOverOutOfOrderAcknowledgements) {
  InFlight inFlight;
  std::map<int, bool> live;  // mid -> record
  std::mt19937 engine(7);
  int next = 1;
  for (int round = 0; round < 5000; ++round) {
    const bool push = live.empty() || (live.size() < 300 && engine() % 3 != 0);
    if (push) {
      const bool record = engine() % 2 == 0;
      inFlight.push(next, record);
      live[next++] = record;
    } else {
      // Mostly the oldest; one time in four any live one.
      auto it = live.begin();
      if (engine() % 4 == 0) std::advance(it, static_cast<long>(engine() % live.size()));
      ASSERT_EQ(inFlight.take(it->first), it->second ? 1 : 0) << it->first;
      live.erase(it);
    }
    ASSERT_EQ(inFlight.size(), live.size());
  }
  EXPECT_EQ(inFlight.take(next), -1);  // never pushed
  EXPECT_EQ(inFlight.take(0), -1);
  inFlight.clear();
  EXPECT_EQ(inFlight.size(), 0U);
  if (!live.empty()) {
    EXPECT_EQ(inFlight.take(live.begin()->first), -1);
  }
  // A mid the library reuses after its wrap is found again once the old one is gone.
  inFlight.push(65535, true);
  inFlight.push(1, false);
  EXPECT_EQ(inFlight.take(65535), 1);
  inFlight.push(65535, false);
  EXPECT_EQ(inFlight.take(65535), 0);
  EXPECT_EQ(inFlight.take(1), 0);
  EXPECT_EQ(inFlight.size(), 0U);
}

}  // namespace
}  // namespace sensornet::testing
