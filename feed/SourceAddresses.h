// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_SOURCEADDRESSES_H_
#define SENSORNET_FEED_SOURCEADDRESSES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/MqttSettings.h"

namespace sensornet::feed {

// The local addresses the feed's connections leave from (--source-address): a list of addresses
// and ranges, read as one sequence in its order; connection k binds to the address at k mod
// size(). Each (source, broker) pair has a port range of its own, so that S sources reach S
// times the connections of one towards each broker. Empty: the system picks, as without it.
class SourceAddresses {
 public:
  // Reads "ITEM[,ITEM...]", each ITEM an IPv4 or IPv6 address ("127.0.0.2", "::1") or a range
  // "FIRST-LAST" of one family with the lower end first and at most kMaxRange addresses. Returns
  // none, or the reason to write after "--source-address: " (naming the item at fault), and
  // leaves `into` as it was.
  static std::optional<std::string> parse(std::string_view text, SourceAddresses& into);

  // Addresses a range may hold: 2^16, the ports of one address.
  static constexpr std::uint64_t kMaxRange = 65536;

  bool empty() const { return total_ == 0; }
  // The list as given.
  const std::string& text() const { return text_; }
  // The addresses of the whole list, counted with repeats.
  std::uint64_t size() const { return total_; }
  // The address of position i in the list, as inet_ntop writes it. REQUIRES: i < size()
  std::string at(std::uint64_t i) const;
  // The address connection k binds to. REQUIRES: !empty()
  std::string forConnection(std::uint64_t k) const { return at(k % total_); }

  // Binds a socket of port 0 to each address connections 0 to connections - 1 use (the first
  // min(size(), connections) of the list) and closes it: none, or the reason for the first that
  // the system refuses ("192.0.2.1 is not an address of this machine (Cannot assign requested
  // address)"). Nothing is sent.
  std::optional<std::string> checkBindable(std::uint64_t connections) const;

  // Whether a connection k below `connections` would leave from an address of one family for a
  // broker address written as a literal of the other (a host name may resolve to either): none,
  // or the reason ("::1 is IPv6 and cannot reach the broker 127.0.0.1:1883"). REQUIRES: !empty()
  std::optional<std::string> checkFamilies(const mqtt::MqttSettings& brokers,
                                           std::uint64_t connections) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> first{};  // network order; an IPv4 address in its first 4 bytes
    std::uint64_t count = 0;
  };
  std::vector<Range> ranges_;
  std::uint64_t total_ = 0;
  std::string text_;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_SOURCEADDRESSES_H_
