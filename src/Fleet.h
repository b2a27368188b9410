// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FLEET_H_
#define SENSORNET_FLEET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The wire contract of a fleet, as sensornet-feed makes one and sensornet-check proves it: each
// node's seed and its delay within a period, the period a rate gives, the node's name, the MQTT
// topics, and the fixed start of a record and of a notification. Both programs use these
// definitions and no copies of them, so that the checker replays exactly what the feed wrote.
// (The record and notification bodies are the JSON writers' of JsonLines.h.)
namespace sensornet::fleet {

// How data sets are stamped: by the system clock when made, or by virtualClockReading.
enum class Clock { kReal, kVirtual };

// The highest node number of a fleet (--nodes of the feed and of the checker): "N1000000" is the
// longest name.
inline constexpr std::uint32_t kMaxNode = 1000000;
inline constexpr std::size_t kMaxNodeNameBytes = 8;
// The longest period of a node (--period, or the one --rate gives): one day.
inline constexpr std::uint32_t kMaxPeriodMs = 86400000;
inline constexpr double kMaxPeriodUs = 86400.0 * 1e6;

// The seed of node `node` of a fleet of seed `seed`: (seed + node - 1) mod 2^32, so that node 1
// is the seed itself and node j of seed S is node 1 of seed S + j - 1.
constexpr std::uint32_t nodeSeed(std::uint32_t seed, std::uint32_t node) {
  return static_cast<std::uint32_t>(seed + (node - 1));
}

// The fleet's seed from node `node`'s own: nodeSeed undone, (own - (node - 1)) mod 2^32.
constexpr std::uint32_t fleetSeed(std::uint32_t own, std::uint32_t node) {
  return static_cast<std::uint32_t>(own - (node - 1));
}

// Node j's delay within each period: (j - first) * periodUs / nodes whole microseconds, so the
// nodes of a fleet are spread evenly over the period.
// REQUIRES: first <= node < first + nodes; periodUs <= one day.
constexpr std::uint64_t nodeOffsetUs(std::uint32_t node, std::uint32_t first, std::uint32_t nodes,
                                     std::uint64_t periodUs) {
  // (node - first) < 10^6 and periodUs <= 8.64 * 10^10: the product stays below 2^63.
  return std::uint64_t{node - first} * periodUs / nodes;
}

// The pause from one data set of a node to its next, in whole microseconds, when a fleet of
// `nodes` nodes makes `rate` data sets a second in all: nodes * 10^6 / rate, rounded to nearest.
// REQUIRES: rate > 0, and the result within 64 bits.
std::uint64_t periodUs(std::uint32_t nodes, double rate);

// The same when it is a period a node may have, from 1 us to one day (rounded as periodUs
// rounds, so a rate just above the fastest is refused); none otherwise, and for a rate that is
// not above 0.
std::optional<std::uint64_t> allowedPeriodUs(std::uint32_t nodes, double rate);

// Writes "N<node>" at `out` and returns its end.
// REQUIRES: room for 11 bytes at `out` ("N" and the ten digits of any 32-bit number).
char* writeNodeName(char* out, std::uint32_t node);
// Appends "N<node>" to `out`: no allocation once its capacity has room.
void appendNodeName(std::string& out, std::uint32_t node);
// "N<node>", as a string of its own (not for a per-message path).
std::string nodeName(std::uint32_t node);

// The topics under a prefix P: node j's records on P/Nj/data, the subscriber's notifications on
// P/<subscriber>/notification, and the checker's filters P/+/data and P/+/notification.
inline constexpr std::string_view kRecordTopicEnd = "/data";
inline constexpr std::string_view kNotificationTopicEnd = "/notification";
// Replaces `topic` by P/Nj/data: no allocation once its capacity has held the longest.
void writeRecordTopic(std::string& topic, std::string_view prefix, std::uint32_t node);
std::string recordTopic(std::string_view prefix, std::uint32_t node);
std::string notificationTopic(std::string_view prefix, std::string_view subscriber);
std::string recordFilter(std::string_view prefix);
std::string notificationFilter(std::string_view prefix);
// Whether `topic` is a notification's (ends with /notification), not a record's.
bool isNotificationTopic(std::string_view topic);

// The keys that open a record, in its order (appendJsonRecord writes them).
inline constexpr std::string_view kSeqKey = R"({"seq":)";
inline constexpr std::string_view kSeedKey = R"(,"seed":)";
inline constexpr std::string_view kTimeKey = R"(,"time":")";
inline constexpr std::string_view kEpochKey = R"(,"epoch_ms":)";
inline constexpr std::string_view kNodeKey = R"(,"node":"N)";
// The keys that open a notification (appendJsonNotification writes them).
inline constexpr std::string_view kNotificationNodeKey = R"({"node":"N)";
inline constexpr std::string_view kNotificationSeqKey = R"(","seq":)";

// The fixed start of a record, {"seq":i,"seed":s,"time":"...","epoch_ms":e,"node":"Nj, or of a
// notification, {"node":"Nj","seq":i, as read; `problem` says why it is none (empty when read).
struct Head {
  std::uint64_t seq = 0;
  std::uint32_t seed = 0;
  std::uint32_t node = 0;
  std::string_view time;  // the time text, without its quotes
  std::string_view problem;
  // Where the reading stopped on a problem: the text left there, and the key awaited (empty when
  // a number or the time text was), so that a reader of a cut input can tell a record cut short
  // (`rest` could still become `awaited`) from a damaged one. `inTime`: the time text has no
  // closing quote (then `rest` is the time text so far).
  std::string_view rest;
  std::string_view awaited;
  bool inTime = false;
};

// Reads a record's seq, seed and time text, up to the time's closing quote (what a single
// stream's record proves itself by).
Head readRecordStart(std::string_view text);
// Reads the whole fixed start of a record: readRecordStart, then epoch_ms and node.
Head readRecordHead(std::string_view text);
// Reads a notification's node and seq.
Head readNotificationHead(std::string_view text);

}  // namespace sensornet::fleet

#endif  // SENSORNET_FLEET_H_
