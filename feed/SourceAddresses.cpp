// SPDX-License-Identifier: MIT
#include "feed/SourceAddresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/ShownText.h"

namespace sensornet::feed {
namespace {

// An address as inet_pton writes it, in network byte order: an IPv4 address fills the first 4
// bytes and the rest stay zero.
struct Parsed {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// Tries IPv4 before IPv6, so a text is read by the first family that accepts it; none when neither
// does.
std::optional<Parsed> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string, and takes neither blanks nor a zone.
  const std::string own(text);
  Parsed p;
  if (inet_pton(AF_INET, own.c_str(), p.bytes.data()) == 1) return p;
  p.v6 = true;
  if (inet_pton(AF_INET6, own.c_str(), p.bytes.data()) == 1) return p;
  return std::nullopt;
}

// last - first + 1 when it is at most `most`, else 0 (also when last comes before first, where
// the difference wraps around). Big-endian arithmetic over `width` bytes.
std::uint64_t spanOf(const Parsed& first, const Parsed& last, std::size_t width, std::uint64_t most,
                     bool& backwards) {
  std::array<std::uint8_t, 16> diff{};
  int borrow = 0;
  for (std::size_t i = width; i-- > 0;) {
    int d = last.bytes[i] - first.bytes[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    diff[i] = static_cast<std::uint8_t>(d + (borrow != 0 ? 256 : 0));
  }
  // A borrow out of the top byte means last is below first.
  backwards = borrow != 0;
  if (backwards) return 0;
  // A span of at most 2^16 fits in the last three bytes; any higher byte set is beyond it.
  for (std::size_t i = 0; i + 3 < width; ++i)
    if (diff[i] != 0) return 0;
  // For width 4 the loop above checks only byte 0, and the span is bytes 1 to 3 plus one.
  const std::uint64_t span = (std::uint64_t{diff[width - 3]} << 16 |
                              std::uint64_t{diff[width - 2]} << 8 | diff[width - 1]) +
                             1;
  return span <= most ? span : 0;
}

}  // namespace

std::optional<std::string> SourceAddresses::checkFamilies(const mqtt::MqttSettings& brokers,
                                                          std::uint64_t connections) const {
  const std::uint64_t count = brokers.brokerCount();
  // Connection k pairs source k mod S with address k mod A: the pairs repeat after S * A.
  const std::uint64_t pairs = std::min(connections, total_ * count);
  for (std::uint64_t k = 0; k < pairs; ++k) {
    const auto broker = parseAddress(brokers.broker(k % count).host);
    // Broker hosts written as names rather than literals are skipped, since they may resolve to
    // either family.
    if (!broker) continue;
    const std::string source = forConnection(k);
    // The source text comes from inet_ntop, so it always parses back.
    if (parseAddress(source)->v6 == broker->v6) continue;
    // The source's family is the opposite of the broker's, so IPv4 is named when the broker is
    // IPv6.
    return source + " is " + (broker->v6 ? "IPv4" : "IPv6") + " and cannot reach the broker " +
           brokers.brokerName(k % count);
  }
  return std::nullopt;
}

std::optional<std::string> SourceAddresses::parse(std::string_view text, SourceAddresses& into) {
  // Built apart and moved into `into` only after every item passes, so any error leaves `into`
  // untouched.
  SourceAddresses list;
  std::size_t start = 0;
  for (std::size_t number = 1;; ++number) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::string place = "the item " + std::to_string(number) + " of the list";
    if (item.empty()) return place + " is empty";
    const std::string shown = place + ", " + shownValue(item) + ",";
    const std::size_t dash = item.find('-');
    const std::string_view low = item.substr(0, dash);
    const auto first = parseAddress(low);
    if (!first)
      return shown + " is not an IPv4 or IPv6 address" +
             std::string(dash == std::string_view::npos ? "" : " range") +
             " (127.0.0.2, ::1, or FIRST-LAST)";
    Range range;
    range.v6 = first->v6;
    range.first = first->bytes;
    range.count = 1;
    if (dash != std::string_view::npos) {
      const auto last = parseAddress(item.substr(dash + 1));
      if (!last)
        return shown + " is not an IPv4 or IPv6 address range (127.0.0.2, ::1, or FIRST-LAST)";
      if (last->v6 != first->v6) return shown + " has one end IPv4 and the other IPv6";
      bool backwards = false;
      range.count = spanOf(*first, *last, first->v6 ? 16 : 4, kMaxRange, backwards);
      if (backwards) return shown + " has its higher end first";
      // spanOf gives 0 here only for a span above kMaxRange, because the backwards case has
      // already returned.
      if (range.count == 0)
        return shown + " holds more than the " + std::to_string(kMaxRange) +
               " addresses a range may";
    }
    // Repeated or overlapping ranges are counted each time, so one address may sit at several
    // positions.
    list.total_ += range.count;
    list.ranges_.push_back(range);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  list.text_.assign(text);
  into = std::move(list);
  return std::nullopt;
}

std::string SourceAddresses::at(std::uint64_t i) const {
  std::size_t r = 0;
  while (i >= ranges_[r].count) i -= ranges_[r++].count;
  const Range& range = ranges_[r];
  std::array<std::uint8_t, 16> bytes = range.first;
  // Adds i (below 2^16) to the address, carrying from its last byte up.
  std::uint64_t carry = i;
  for (std::size_t b = range.v6 ? 16 : 4; b-- > 0 && carry != 0;) {
    const std::uint64_t sum = bytes[b] + (carry & 0xffU);
    bytes[b] = static_cast<std::uint8_t>(sum & 0xffU);
    carry = (carry >> 8) + (sum >> 8);
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(range.v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::optional<std::string> SourceAddresses::checkBindable(std::uint64_t connections) const {
  const std::uint64_t used = std::min(total_, connections);
  for (std::uint64_t i = 0; i < used; ++i) {
    const std::string address = at(i);
    // The zeroed storage leaves the port at 0, so the system picks one.
    sockaddr_storage storage = {};
    socklen_t length = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      family = AF_INET6;
      length = sizeof *v6;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return address + ": cannot open a socket (" + std::strerror(errno) + ")";
    const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    // errno is saved before close, which may overwrite it.
    const int saved = errno;
    close(fd);
    if (rc == 0) continue;
    if (saved == EADDRNOTAVAIL)
      return address + " is not an address of this machine (" + std::strerror(saved) + ")";
    return "cannot bind to " + address + " (" + std::strerror(saved) + ")";
  }
  return std::nullopt;
}

}  // namespace sensornet::feed
