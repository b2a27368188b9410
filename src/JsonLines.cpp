// SPDX-License-Identifier: MIT
#include "src/JsonLines.h"

#include <cmath>
#include <cstddef>

#include "src/DateTime.h"
#include "src/NumberText.h"
#include "src/TextCursor.h"

namespace sensornet {
namespace {

using internal::TextCursor;

// Upper bounds of the pieces, for the one resize per record (see TextCursor).
constexpr std::size_t kWholeRoom = 20;  // "18446744073709551615"
// A number in a table with its separators: "[x," takes two beside the number, "],[" three.
constexpr std::size_t kTableNumberRoom = kShortestNumberCapacity + 3;
// Keys, brackets and punctuation of a record outside its numbers and strings, generously.
constexpr std::size_t kRecordTextRoom = 512;
// A one-letter string: at most six bytes escaped, with its quotes eight.
constexpr std::size_t kLetterRoom = 8;
// One GPS object: its keys and punctuation (under 320 bytes), six doubles, four whole numbers,
// four one-letter strings and the time text.
constexpr std::size_t kFixRoom = 320 + 6 * kShortestNumberCapacity + 4 * kWholeRoom +
                                 4 * kLetterRoom + DateTime::kTimeTextLength;
// Upper bound of a match object's keys and punctuation outside its strings and numbers;
// appendJsonNotification also counts its own opening keys against it.
constexpr std::size_t kMatchTextRoom = 96;

// The most bytes `s` takes as a JSON string: six per byte (\u00XX) and the quotes.
constexpr std::size_t escapedRoom(std::size_t size) { return 6 * size + 2; }

// A missing match is the four bytes of null. Otherwise the room is the fixed text, both strings at
// their worst-case escaped size, the 1-based sample as a whole number and the value as a number.
std::size_t matchRoom(std::string_view subscriber, const Criteria& criteria,
                      const std::optional<Match>& match) {
  if (!match) return 4;  // null
  return kMatchTextRoom + escapedRoom(subscriber.size()) +
         escapedRoom(criteria[match->slot].size()) + kWholeRoom + kShortestNumberCapacity;
}

// Bytes from 0x20 upward other than the quote and the backslash pass through unchanged, bytes from
// 0x80 included, so UTF-8 text is kept as it is. Every other byte gets a backslash escape.
void string(TextCursor& c, std::string_view s) {
  c.character('"');
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20U && ch != '"' && ch != '\\') {
      c.character(ch);
      continue;
    }
    c.character('\\');
    switch (ch) {
      case '"':
      case '\\':
        c.character(ch);
        break;
      case '\b':
        c.character('b');
        break;
      case '\t':
        c.character('t');
        break;
      case '\n':
        c.character('n');
        break;
      case '\f':
        c.character('f');
        break;
      case '\r':
        c.character('r');
        break;
      default:
        c.literal("u00");
        c.character(kLowerHexDigits[u >> 4U]);
        c.character(kLowerHexDigits[u & 0xFU]);
        break;
    }
  }
  c.character('"');
}

// JSON has no NaN or infinity, so a non-finite value is written as null and the record stays
// parseable.
void number(TextCursor& c, double value) {
  if (std::isfinite(value)) {
    c.shortest(value);
  } else {
    c.literal("null");
  }
}

void table(TextCursor& c, const Notification::SampleTable& t) {
  c.character('[');
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (k > 0) c.character(',');
    number(c, t[k]);
  }
  c.character(']');
}

// Each row becomes its own three-element array: [[x,y,z],[x,y,z],...].
void table(TextCursor& c, const Notification::AxisTable& t) {
  c.character('[');
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (k > 0) c.character(',');
    c.character('[');
    number(c, t[k][0]);
    c.character(',');
    number(c, t[k][1]);
    c.character(',');
    number(c, t[k][2]);
    c.character(']');
  }
  c.character(']');
}

// A single character goes through the same escaping as any string, so a quote character is written
// as "\"".
void letter(TextCursor& c, char ch) { string(c, std::string_view(&ch, 1)); }

void fix(TextCursor& c, const Notification::GpsFix& f, const DateTime& time) {
  c.literal(R"({"time":")");
  // writeTime writes straight into the cursor's buffer at a spot with room for the 12 bytes of the
  // time text, and advanceTo moves the cursor to the end it returns.
  c.advanceTo(time.writeTime(c.position(DateTime::kTimeTextLength)));
  c.literal(R"(","latitude":)");
  number(c, f.lattitude);
  c.literal(R"(,"north_south":)");
  letter(c, f.northSouth);
  c.literal(R"(,"longitude":)");
  number(c, f.longitude);
  c.literal(R"(,"east_west":)");
  letter(c, f.eastWest);
  c.literal(R"(,"quality":)");
  c.whole(f.quality_indicator);
  c.literal(R"(,"satellites":)");
  c.whole(f.no_of_satellites);
  c.literal(R"(,"horizontal_precision":)");
  number(c, f.horizontal_precision);
  c.literal(R"(,"altitude":)");
  number(c, f.altitude);
  c.literal(R"(,"altitude_unit":)");
  letter(c, f.altitudeUnit);
  c.literal(R"(,"geoidal_separation":)");
  number(c, f.geoidal_seperation);
  c.literal(R"(,"geoidal_separation_unit":)");
  letter(c, f.geoidal_seperation_units);
  c.literal(R"(,"correction_age":)");
  number(c, f.correctionAge);
  c.literal(R"(,"correction_station":)");
  c.whole(f.correctionStation);
  c.literal(R"(,"checksum":)");
  c.whole(f.checksum);
  c.character('}');
}

// The match object's keys and its closing '}', without its '{'.
void matchKeys(TextCursor& c, std::string_view subscriber, const Criteria& criteria,
               const Match& match) {
  c.literal(R"("subscriber":)");
  string(c, subscriber);
  c.literal(R"(,"criterion":)");
  string(c, criteria[match.slot]);
  c.literal(R"(,"quantity":")");
  c.text(quantityName(match.quantity));
  c.literal(R"(","sample":)");
  // The sample index is written 1-based: sample 0 appears as 1.
  c.whole(match.sample + 1);
  c.literal(R"(,"value":)");
  number(c, match.value);
  c.character('}');
}

void matchObject(TextCursor& c, std::string_view subscriber, const Criteria& criteria,
                 const std::optional<Match>& match) {
  // Only records carry a possible null here; a notification always has a match and calls matchKeys
  // directly.
  if (!match) {
    c.literal("null");
    return;
  }
  c.character('{');
  matchKeys(c, subscriber, criteria, *match);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  // Reserving the worst case up front lets every character of the string be appended without
  // another resize.
  TextCursor c(out, escapedRoom(s.size()));
  string(c, s);
}

void appendJsonMatch(std::string& out, std::string_view subscriber, const Criteria& criteria,
                     const std::optional<Match>& match) {
  TextCursor c(out, matchRoom(subscriber, criteria, match));
  matchObject(c, subscriber, criteria, match);
}

void appendJsonNotification(std::string& out, std::string_view node, std::uint64_t seq,
                            std::string_view subscriber, const Criteria& criteria,
                            const Match& match) {
  TextCursor c(out, kMatchTextRoom + node.size() + kWholeRoom +
                        matchRoom(subscriber, criteria, std::optional<Match>(match)));
  // These keys are the ones kNotificationNodeKey and kNotificationSeqKey describe, which
  // readNotificationHead expects in this order. The node is written as it is, unescaped, between
  // the quotes.
  c.literal(R"({"node":")");
  c.text(node);
  c.literal(R"(","seq":)");
  c.whole(seq);
  // The match keys follow in the same object, without a nested '{', so a notification is one flat
  // object: {"node":"N3","seq":7,"subscriber":...}.
  c.character(',');
  matchKeys(c, subscriber, criteria, match);
}

void appendJsonRecord(std::string& out, std::uint64_t seq, std::uint32_t seed,
                      const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match) {
  // This overload names the record after the data set's first node name.
  appendJsonRecord(out, seq, seed, data.nodeNames()[0], data, subscriber, criteria, match);
}

namespace {

// appendJsonRecord's upper bound of the record's length.
std::size_t recordRoom(std::string_view node, std::string_view subscriber, const Criteria& criteria,
                       const std::optional<Match>& match) {
  // Three whole numbers (seq, seed, epoch_ms); the stamp; the node escaped; per sample, kAxes
  // numbers for each of acceleration, magnetic field and angular velocity and one each for
  // temperature, pressure and humidity, with separators; the fixes; and the match.
  return kRecordTextRoom + 3 * kWholeRoom + DateTime::kIso8601Capacity + escapedRoom(node.size()) +
         (3 * Notification::kAxes + 3) * Notification::kSamples * kTableNumberRoom +
         Notification::kFixes * kFixRoom + matchRoom(subscriber, criteria, match);
}

void record(TextCursor& c, std::uint64_t seq, std::uint32_t seed, std::string_view node,
            const Notification& data, std::string_view subscriber, const Criteria& criteria,
            const std::optional<Match>& match) {
  // One stamp feeds the ISO time, epoch_ms and both fixes' time text, so all three agree within a
  // record.
  const DateTime& time = *data.time();
  // The opening keys keep the order of kSeqKey, kSeedKey, kTimeKey, kEpochKey and kNodeKey, which
  // readRecordHead checks; changing that order makes the checker's reading fail.
  c.literal(R"({"seq":)");
  c.whole(seq);
  c.literal(R"(,"seed":)");
  c.whole(seed);
  c.literal(R"(,"time":")");
  c.advanceTo(
      time.writeIso8601(c.position(DateTime::kIso8601Capacity), Notification::kTimeZoneHours));
  c.literal(R"(","epoch_ms":)");
  // Written as a signed integer because epochMilliseconds is negative for stamps clamped to 1970
  // local time.
  c.integer(time.epochMilliseconds(Notification::kTimeZoneHours));
  c.literal(R"(,"node":)");
  string(c, node);
  c.literal(R"(,"acceleration":)");
  table(c, data.acceleration());
  c.literal(R"(,"magnetic_field":)");
  table(c, data.magneticField());
  c.literal(R"(,"temperature":)");
  table(c, data.temperature());
  c.literal(R"(,"pressure":)");
  table(c, data.pressure());
  c.literal(R"(,"humidity":)");
  table(c, data.humidity());
  c.literal(R"(,"angular_velocity":)");
  table(c, data.angularVelocity());
  c.literal(R"(,"gps":[)");
  fix(c, data.fix(0), time);
  c.character(',');
  fix(c, data.fix(1), time);
  c.literal(R"(],"match":)");
  matchObject(c, subscriber, criteria, match);
  c.character('}');
}

}  // namespace

void appendJsonRecord(std::string& out, std::uint64_t seq, std::uint32_t seed,
                      std::string_view node, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match) {
  TextCursor c(out, recordRoom(node, subscriber, criteria, match));
  record(c, seq, seed, node, data, subscriber, criteria, match);
}

std::string_view writeJsonRecord(ScratchText& scratch, std::uint64_t seq, std::uint32_t seed,
                                 std::string_view node, const Notification& data,
                                 std::string_view subscriber, const Criteria& criteria,
                                 const std::optional<Match>& match) {
  const std::size_t room = recordRoom(node, subscriber, criteria, match);
  // The record is written straight into the scratch memory with room for its upper bound; the
  // returned view spans from `start` to where the cursor ended.
  char* const start = scratch.room(room);
  TextCursor c(start, room);
  record(c, seq, seed, node, data, subscriber, criteria, match);
  return {start, static_cast<std::size_t>(c.end() - start)};
}

}  // namespace sensornet
