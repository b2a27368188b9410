// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "mqtt/MqttSettings.h"
#include "mqtt/PasswordSource.h"

namespace {

using sensornet::mqtt::kMaxPasswordBytes;
using sensornet::mqtt::loadPassword;
using sensornet::mqtt::MqttSettings;
using sensornet::mqtt::parseBrokerAddress;
using sensornet::mqtt::parseBrokerList;

// What --mqtt reads: a host, an IPv6 address alone or in brackets, an optional port; and how the
// messages then name the broker.
TEST(MqttSettingsTest, BrokerAddresses) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    const char* name;  // brokerName(); the reason when refused
  } cases[] = {
      {"localhost", "localhost", 0, "localhost:1883"},
      {"127.0.0.1:1884", "127.0.0.1", 1884, "127.0.0.1:1884"},
      {"[::1]:1884", "::1", 1884, "[::1]:1884"},
      {"[::1]", "::1", 0, "[::1]:1883"},
      {"::1", "::1", 0, "[::1]:1883"},
      {"fe80::1:2", "fe80::1:2", 0, "[fe80::1:2]:1883"},
      {"h:1", "h", 1, "h:1"},
      {"h:65535", "h", 65535, "h:65535"},
      {"h:00080", "h", 80, "h:80"},
      {"mqtt://h", "h", 0, "h:1883"},
      {"mqtt://h:1884/", "h", 1884, "h:1884"},
      {"mqtts://h", "h", 0, "h:8883"},
      {"mqtts://[::1]:8884", "::1", 8884, "[::1]:8884"},
      {"mqtts://[::1]", "::1", 0, "[::1]:8883"},
      {"ftp://h", nullptr, 0, "has an unknown scheme (mqtt:// or mqtts://)"},
      {"MQTT://h", nullptr, 0, "has an unknown scheme (mqtt:// or mqtts://)"},
      {"mqtt://h/topic", nullptr, 0, "has a path after the address, which MQTT does not use"},
      {"mqtt://", nullptr, 0, "has no host"},
      {"mqtts://:8883", nullptr, 0, "has no host"},
      {"[::1", nullptr, 0, "has '[' without ']'"},
      {"[::1]1884", nullptr, 0, "has text after ']' that is not ':PORT'"},
      {"[::1]:", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {"[]:1883", nullptr, 0, "has no host"},
      {"host:", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {":1883", nullptr, 0, "has no host"},
      {"", nullptr, 0, "has no host"},
      {"h:0", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {"h:65536", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {"h:000080", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {"h:+80", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      {"h:8 0", nullptr, 0, "has no port from 1 to 65535 after ':'"},
      // A login is refused before any other reason, which would come beside the text.
      {"mqtt://u:pw@h:1884", nullptr, 0, sensornet::mqtt::kLoginInAddress},
      {"mqtts://u@[::1]", nullptr, 0, sensornet::mqtt::kLoginInAddress},
      {"u:pw@h", nullptr, 0, sensornet::mqtt::kLoginInAddress},
      {"ftp://u:pw@h/path", nullptr, 0, sensornet::mqtt::kLoginInAddress},
      {"@", nullptr, 0, sensornet::mqtt::kLoginInAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MqttSettings settings;
    const std::optional<std::string> error = parseBrokerAddress(c.text, settings);
    if (c.host == nullptr) {
      EXPECT_EQ(error, c.name);
      EXPECT_EQ(settings.host, "") << "a refused address changed the settings";
      EXPECT_FALSE(settings.tls) << "a refused address changed the settings";
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(settings.host, c.host);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.brokerName(), c.name);
  }
}

// What --mqtt reads as a list: each address as above, in its order; an address without a scheme
// takes the list's; a list that mixes TLS and plain MQTT, or has an empty or bad member, is
// refused by the member's place, and a refused list leaves the settings as they were.
TEST(MqttSettingsTest, BrokerLists) {
  const struct {
    const char* name;
    const char* text;
    const char* names;  // brokerNames(); nullptr: refused
    const char* error;  // the reason when refused
    bool tls = false;
  } cases[] = {
      {"one", "h:1884", "h:1884", nullptr},
      {"three", "a:1883,b:1884,c", "a:1883, b:1884, c:1883", nullptr},
      {"ipv6AndUrls", "mqtt://[::1]:1,127.0.0.1:2,[fe80::1]",
       "[::1]:1, 127.0.0.1:2, [fe80::1]:1883", nullptr},
      {"tlsSpreads", "mqtts://a,b:8884", "a:8883, b:8884", nullptr, true},
      {"sameTwice", "a:1,a:1", "a:1, a:1", nullptr},
      {"emptyMember", "a,,b", nullptr, "the address 2 of the list is empty"},
      {"trailingComma", "a,", nullptr, "the address 2 of the list is empty"},
      {"leadingComma", ",a", nullptr, "the address 1 of the list is empty"},
      {"badPort", "a,b:0", nullptr,
       "the address 2 of the list, 'b:0', has no port from 1 to 65535 after ':'"},
      {"badScheme", "a,ws://b", nullptr,
       "the address 2 of the list, 'ws://b', has an unknown scheme (mqtt:// or mqtts://)"},
      {"mixedSchemes", "mqtt://a,mqtts://b", nullptr,
       "the address 2 of the list, 'mqtts://b', mixes mqtts:// (TLS) and mqtt:// (without); one "
       "run speaks one of them"},
      // The secret is shown nowhere, not even the members around it.
      {"loginInAMember", "a:1,u:s3cret@b", nullptr,
       "the address holds a login (USER[:PASSWORD]@), which is neither shown nor used; give the "
       "user with --username and the password with --password-file"},
      {"single", "h:0", nullptr, "'h:0' has no port from 1 to 65535 after ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MqttSettings settings;
    const std::optional<std::string> error = parseBrokerList(c.text, settings);
    if (c.names == nullptr) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(error->find("s3cret"), std::string::npos);
      EXPECT_EQ(settings.host, "");
      EXPECT_TRUE(settings.brokers.empty());
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(settings.brokerNames(), c.names);
    EXPECT_EQ(settings.tls, c.tls);
    // The first address is the one of the programs that speak to one.
    EXPECT_EQ(settings.brokerName(), settings.brokerName(0));
  }
}

// A folder of its own for password files, removed with what it holds.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sensornet-password-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (!file_.empty()) unlink(file_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  // Settings with a user name and a password file holding `content`.
  MqttSettings withFile(const std::string& content) {
    file_ = folder_ + "/password";
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    MqttSettings settings;
    settings.username = "user";
    settings.passwordFile = file_;
    return settings;
  }

 private:
  std::string folder_;
  std::string file_;
};

// MQTT carries a password of at most 65535 bytes (a 16-bit length): one of that length is read
// whole, with or without its line end; one byte more is refused without showing any of it.
TEST_F(PasswordFileTest, TheLongestPasswordAndOneByteMore) {
  const std::string longest(kMaxPasswordBytes, 'p');
  const struct {
    std::string content;
    std::optional<std::string> password;  // none: refused as too long
  } cases[] = {
      {longest, longest},
      {longest + "\n", longest},
      {longest + "\r\n", longest},
      {longest + "\nsecond line", longest},
      {"s3cret\n" + std::string(2 * kMaxPasswordBytes, 'x'), "s3cret"},
      {longest + "q", std::nullopt},
      {longest + "q\n", std::nullopt},
      {std::string(3 * kMaxPasswordBytes, 'q'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes");
    std::optional<std::string> password;
    std::string error;
    const bool ok = loadPassword(withFile(c.content), password, error);
    EXPECT_EQ(ok, c.password.has_value());
    EXPECT_EQ(password, c.password);
    if (c.password) continue;
    EXPECT_NE(error.find("longer than the 65535 bytes MQTT allows"), std::string::npos) << error;
    EXPECT_EQ(error.find("ppppp"), std::string::npos) << "the error shows the password";
  }
}

}  // namespace
