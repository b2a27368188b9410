// SPDX-License-Identifier: MIT
// The source addresses of --source-address: the list as one sequence of addresses (ranges
// expanded with carries across bytes, IPv4 against inet_ntoa arithmetic, IPv6 by hand), the
// reasons a list is refused, the bind check at start-up, and how the connections divide over a
// broker list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "feed/MqttPublisher.h"
#include "feed/SourceAddresses.h"
#include "mqtt/MqttSettings.h"
#include "testing/CaseName.h"

namespace sensornet::feed {
namespace {

// One list that must parse: size is the count of the whole sequence, addresses only its first
// entries, compared in order through at(i).
struct ListCase {
  const char* name;
  const char* text;
  std::uint64_t size;
  std::vector<std::string> addresses;  // the first ones, in order
};

class SourceListTest : public ::testing::TestWithParam<ListCase> {};

// A successful parse returns nullopt. text() must give back the list exactly as written, and at(i)
// indexes across items and ranges as if they were one flat list.
TEST_P(SourceListTest, ReadsAsOneSequence) {
  const ListCase& c = GetParam();
  SourceAddresses list;
  ASSERT_EQ(SourceAddresses::parse(c.text, list), std::nullopt);
  EXPECT_EQ(list.size(), c.size);
  EXPECT_EQ(list.text(), c.text);
  for (std::size_t i = 0; i < c.addresses.size(); ++i) EXPECT_EQ(list.at(i), c.addresses[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SourceListTest,
    ::testing::Values(ListCase{"one IPv4 address", "127.0.0.2", 1, {"127.0.0.2"}},
                      ListCase{"a range of four",
                               "127.0.0.2-127.0.0.5",
                               4,
                               {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}},
                      ListCase{"a range across a byte",
                               "127.0.0.254-127.0.1.1",
                               4,
                               {"127.0.0.254", "127.0.0.255", "127.0.1.0", "127.0.1.1"}},
                      ListCase{"a range of one", "127.0.0.9-127.0.0.9", 1, {"127.0.0.9"}},
                      ListCase{"IPv6 loopback", "::1", 1, {"::1"}},
                      ListCase{
                          "an IPv6 range across a group",
                          "2001:db8::fffe-2001:db8::1:1",
                          4,
                          {"2001:db8::fffe", "2001:db8::ffff", "2001:db8::1:0", "2001:db8::1:1"}},
                      ListCase{"an IPv6 range across many bytes",
                               "fe80::ffff:ffff:ffff:fffe-fe80:0:0:1::1",
                               4,
                               {"fe80::ffff:ffff:ffff:fffe", "fe80::ffff:ffff:ffff:ffff",
                                "fe80:0:0:1::", "fe80:0:0:1::1"}},
                      ListCase{"items and ranges in order, repeats kept, both families",
                               "127.0.0.3,127.0.0.2-127.0.0.3,::1",
                               4,
                               {"127.0.0.3", "127.0.0.2", "127.0.0.3", "::1"}}),
    sensornet::testing::caseName<ListCase>);

// The largest range, 2^16 addresses, each against the arithmetic of inet_ntoa on the address as
// a 32-bit number.
TEST(SourceAddressesTest, TheLargestRangeMatchesPlainArithmetic) {
  SourceAddresses list;
  // From 0x7F01FF80 to 0x7F02FF7F the difference is 0xFFFF, so this range holds exactly 65536
  // addresses, the most allowed.
  ASSERT_EQ(SourceAddresses::parse("127.1.255.128-127.2.255.127", list), std::nullopt);
  ASSERT_EQ(list.size(), SourceAddresses::kMaxRange);
  // Taken in host order so that adding i carries across bytes as plain integer addition.
  const std::uint32_t first = ntohl(inet_addr("127.1.255.128"));
  // A step of 257 moves both of the two low bytes on each step, checking about 255 addresses
  // instead of all 65536.
  for (std::uint64_t i = 0; i < list.size(); i += 257) {
    in_addr a{};
    a.s_addr = htonl(first + static_cast<std::uint32_t>(i));
    ASSERT_EQ(list.at(i), inet_ntoa(a)) << i;
  }
  EXPECT_EQ(list.at(list.size() - 1), "127.2.255.127");
  // Connection k takes source k mod size, so connection 65536 wraps back to the first address.
  EXPECT_EQ(list.forConnection(list.size()), "127.1.255.128");
}

struct BadCase {
  const char* name;
  const char* text;
  // The whole message parse must return, compared exactly.
  std::string reason;
};

class SourceListRefusedTest : public ::testing::TestWithParam<BadCase> {};

// A refused list leaves what was read before as it was.
TEST_P(SourceListRefusedTest, NamesTheItemAndTheReason) {
  SourceAddresses list;
  // A good list is read first so the test can show that the refused parse below leaves it
  // untouched.
  ASSERT_EQ(SourceAddresses::parse("127.0.0.7", list), std::nullopt);
  EXPECT_EQ(SourceAddresses::parse(GetParam().text, list), GetParam().reason);
  EXPECT_EQ(list.size(), 1U);
  EXPECT_EQ(list.at(0), "127.0.0.7");
}

// Each message quotes the item and follows it with this text. Items are numbered from 1.
constexpr const char* kNotAnAddress =
    " is not an IPv4 or IPv6 address (127.0.0.2, ::1, or FIRST-LAST)";
constexpr const char* kNotARange =
    " is not an IPv4 or IPv6 address range (127.0.0.2, ::1, or FIRST-LAST)";

INSTANTIATE_TEST_SUITE_P(
    Lists, SourceListRefusedTest,
    ::testing::Values(
        BadCase{"empty", "", "the item 1 of the list is empty"},
        BadCase{"trailing comma", "127.0.0.2,", "the item 2 of the list is empty"},
        BadCase{"a byte over 255", "127.0.0.256",
                std::string("the item 1 of the list, '127.0.0.256',") + kNotAnAddress},
        BadCase{"higher end first", "127.0.0.2,127.0.0.5-127.0.0.2",
                "the item 2 of the list, '127.0.0.5-127.0.0.2', has its higher end first"},
        BadCase{"IPv6 higher end first", "::2-::1",
                "the item 1 of the list, '::2-::1', has its higher end first"},
        BadCase{"two families", "127.0.0.2-::1",
                "the item 1 of the list, '127.0.0.2-::1', has one end IPv4 and the other IPv6"},
        BadCase{"one over the largest range", "127.0.0.0-127.1.0.0",
                "the item 1 of the list, '127.0.0.0-127.1.0.0', holds more than the 65536 "
                "addresses a range may"},
        BadCase{"an IPv6 range beyond 32 bits", "::-::1:0:0",
                "the item 1 of the list, '::-::1:0:0', holds more than the 65536 addresses a "
                "range may"},
        BadCase{"no upper end", "127.0.0.2-",
                std::string("the item 1 of the list, '127.0.0.2-',") + kNotARange},
        BadCase{
            "three ends", "127.0.0.2-127.0.0.3-127.0.0.4",
            std::string("the item 1 of the list, '127.0.0.2-127.0.0.3-127.0.0.4',") + kNotARange},
        BadCase{"a blank", " 127.0.0.2",
                std::string("the item 1 of the list, ' 127.0.0.2',") + kNotAnAddress},
        BadCase{"brackets", "[::1]",
                std::string("the item 1 of the list, '[::1]',") + kNotAnAddress},
        BadCase{"a host name", "localhost",
                std::string("the item 1 of the list, 'localhost',") + kNotAnAddress}),
    sensornet::testing::caseName<BadCase>);

// Connection k pairs source k mod S with broker address k mod A: an IPv4 source paired with an
// IPv6 literal is refused, a host name never is.
TEST(SourceAddressesTest, EachPairOfSourceAndBrokerIsOfOneFamily) {
  mqtt::MqttSettings brokers;
  // A broker written without a port shows as port 1883 in the messages below.
  ASSERT_EQ(mqtt::parseBrokerList("127.0.0.1:1883,[::1]:1884", brokers), std::nullopt);
  SourceAddresses parity;
  ASSERT_EQ(SourceAddresses::parse("127.0.0.2,::1", parity), std::nullopt);
  EXPECT_EQ(parity.checkFamilies(brokers, 100), std::nullopt);
  SourceAddresses three;
  ASSERT_EQ(SourceAddresses::parse("127.0.0.2,127.0.0.3,::1", three), std::nullopt);
  EXPECT_EQ(three.checkFamilies(brokers, 1), std::nullopt);
  EXPECT_EQ(three.checkFamilies(brokers, 2),
            "127.0.0.3 is IPv4 and cannot reach the broker [::1]:1884");
  mqtt::MqttSettings named;
  ASSERT_EQ(mqtt::parseBrokerList("localhost,127.0.0.1", named), std::nullopt);
  SourceAddresses six;
  ASSERT_EQ(SourceAddresses::parse("::1", six), std::nullopt);
  // k = 0 pairs ::1 with localhost. A host name may resolve to either family, so it is not
  // refused.
  EXPECT_EQ(six.checkFamilies(named, 1), std::nullopt);
  // k = 1 pairs ::1 with the IPv4 literal, and that pair is refused.
  EXPECT_EQ(six.checkFamilies(named, 2), "::1 is IPv6 and cannot reach the broker 127.0.0.1:1883");
}

// The connections of each broker address, against a count of k mod A == i over every k.
TEST(SourceAddressesTest, ConnectionsDivideOverTheBrokerList) {
  // connectionsAt(i, brokers, connections) is checked against a brute-force count for 1 to 5
  // brokers and 1 to 13 connections. For example, 3 brokers and 7 connections give broker 0 the
  // connections 0, 3 and 6 (three), and brokers 1 and 2 two each.
  for (std::uint32_t brokers = 1; brokers <= 5; ++brokers) {
    for (std::uint32_t connections = 1; connections <= 13; ++connections) {
      for (std::uint32_t i = 0; i < brokers; ++i) {
        std::uint32_t counted = 0;
        for (std::uint32_t k = 0; k < connections; ++k) counted += k % brokers == i ? 1 : 0;
        EXPECT_EQ(connectionsAt(i, brokers, connections), counted)
            << i << " of " << brokers << ", " << connections << " connections";
      }
    }
  }
}

}  // namespace
}  // namespace sensornet::feed
