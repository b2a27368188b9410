// SPDX-License-Identifier: MIT
#include "src/Fleet.h"

#include <charconv>
#include <cmath>

#include "src/LeadingNumber.h"

namespace sensornet::fleet {

namespace {

using internal::takeWhole;

// Consumes `key` only when `text` starts with it; on a mismatch `text` is left as it was, so the
// caller can report it as the rest where reading stopped.
bool take(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key)) return false;
  text.remove_prefix(key.size());
  return true;
}

// `head` with `problem`, stopped at `rest` awaiting `awaited` (empty: a number).
Head failed(Head head, std::string_view problem, std::string_view rest, std::string_view awaited) {
  // `head` comes by value, so whatever was read before the problem (seq, seed) is still in the
  // returned head beside the problem.
  head.problem = problem;
  head.rest = rest;
  head.awaited = awaited;
  return head;
}

// Reads the start into `head`; `text` is then what follows the time's closing quote.
Head readStart(std::string_view& text) {
  // A default Head has an empty `problem`, which is how every caller tells a successful read.
  Head h;
  if (!take(text, kSeqKey)) return failed(h, "no {\"seq\": at the start", text, kSeqKey);
  const auto seq = takeWhole(text, UINT64_MAX);
  if (!seq) return failed(h, "seq is not a whole number", text, {});
  h.seq = *seq;
  if (!take(text, kSeedKey)) return failed(h, "no \"seed\" after seq", text, kSeedKey);
  const auto seed = takeWhole(text, UINT32_MAX);
  if (!seed) return failed(h, "seed is not a whole number from 0 to 4294967295", text, {});
  // takeWhole was bounded by UINT32_MAX, so the narrowing keeps the value.
  h.seed = static_cast<std::uint32_t>(*seed);
  if (!take(text, kTimeKey)) return failed(h, "no \"time\" after seed", text, kTimeKey);
  // The first quote ends the time text: from `2026-12-15T23:33:30.162+03:00","epoch_ms":5` the
  // time is `2026-12-15T23:33:30.162+03:00` and `text` is left at `,"epoch_ms":5`.
  const std::size_t quote = text.find('"');
  if (quote == std::string_view::npos) {
    // With no closing quote the time text may simply have been cut, so `inTime` marks it and
    // `rest` holds the time text read so far.
    h.inTime = true;
    return failed(h, "time has no closing quote", text, {});
  }
  h.time = text.substr(0, quote);
  text.remove_prefix(quote + 1);
  return h;
}

}  // namespace

// The quotient is taken in double and rounded half away from zero: 3 nodes at rate 2.0 give
// 1500000 us.
std::uint64_t periodUs(std::uint32_t nodes, double rate) {
  return static_cast<std::uint64_t>(std::llround(nodes * 1e6 / rate));
}

std::optional<std::uint64_t> allowedPeriodUs(std::uint32_t nodes, double rate) {
  // A rate not above 0 gives 0, which the lower bound refuses. With 1 node, rate 2e6 gives 0.5 us,
  // which rounds to 1 and is allowed; rate 3e6 gives 0.33 us, which rounds to 0 and is refused.
  const double us = rate > 0 ? nodes * 1e6 / rate : 0;
  // The negations refuse a NaN too.
  if (!(std::round(us) >= 1) || !(us <= kMaxPeriodUs)) return std::nullopt;
  // Recomputed through periodUs so that an allowed period equals exactly what periodUs returns for
  // the same input.
  return periodUs(nodes, rate);
}

char* writeNodeName(char* out, std::uint32_t node) {
  *out = 'N';
  // The digits go to out + 1 up to out + 11, room for the ten digits of 4294967295; `ptr` is the
  // end of the digits.
  return std::to_chars(out + 1, out + 11, node).ptr;
}

void appendNodeName(std::string& out, std::uint32_t node) {
  char name[11];
  out.append(name, static_cast<std::size_t>(writeNodeName(name, node) - name));
}

std::string nodeName(std::uint32_t node) {
  std::string name;
  appendNodeName(name, node);
  return name;
}

void writeRecordTopic(std::string& topic, std::string_view prefix, std::uint32_t node) {
  topic.assign(prefix);
  topic += '/';
  appendNodeName(topic, node);
  topic.append(kRecordTopicEnd);
}

std::string recordTopic(std::string_view prefix, std::uint32_t node) {
  std::string topic;
  writeRecordTopic(topic, prefix, node);
  return topic;
}

std::string notificationTopic(std::string_view prefix, std::string_view subscriber) {
  std::string topic(prefix);
  topic += '/';
  topic.append(subscriber).append(kNotificationTopicEnd);
  return topic;
}

std::string recordFilter(std::string_view prefix) {
  return std::string(prefix).append("/+").append(kRecordTopicEnd);
}

std::string notificationFilter(std::string_view prefix) {
  return std::string(prefix).append("/+").append(kNotificationTopicEnd);
}

bool isNotificationTopic(std::string_view topic) { return topic.ends_with(kNotificationTopicEnd); }

// `text` is a copy taken by value, so readStart consumes the copy and the caller's view is not
// moved.
Head readRecordStart(std::string_view text) { return readStart(text); }

Head readRecordHead(std::string_view text) {
  Head h = readStart(text);
  if (!h.problem.empty()) return h;
  if (!take(text, kEpochKey)) return failed(h, "no \"epoch_ms\" after time", text, kEpochKey);
  // epoch_ms must be a whole number, but its value is not kept in the head.
  if (!takeWhole(text, UINT64_MAX)) return failed(h, "epoch_ms is not a whole number", text, {});
  if (!take(text, kNodeKey)) return failed(h, R"(no "node":"N after epoch_ms)", text, kNodeKey);
  const auto node = takeWhole(text, UINT32_MAX);
  // The quote that closes the node string must follow the digits, so "N12x" is refused; the quote
  // itself is not consumed.
  if (!node || !text.starts_with('"'))
    return failed(h, "node is not N and a whole number", text, {});
  h.node = static_cast<std::uint32_t>(*node);
  return h;
}

Head readNotificationHead(std::string_view text) {
  Head h;
  if (!take(text, kNotificationNodeKey))
    return failed(h, R"(no {"node":"N at the start)", text, kNotificationNodeKey);
  const auto node = takeWhole(text, UINT32_MAX);
  // No quote check is needed here: kNotificationSeqKey itself begins with the node's closing
  // quote.
  if (!node) return failed(h, "node is not N and a whole number", text, {});
  h.node = static_cast<std::uint32_t>(*node);
  if (!take(text, kNotificationSeqKey))
    return failed(h, "no \"seq\" after node", text, kNotificationSeqKey);
  const auto seq = takeWhole(text, UINT64_MAX);
  if (!seq) return failed(h, "seq is not a whole number", text, {});
  h.seq = *seq;
  return h;
}

}  // namespace sensornet::fleet
