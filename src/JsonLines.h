// SPDX-License-Identifier: MIT
#ifndef SENSORNET_JSONLINES_H_
#define SENSORNET_JSONLINES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/Matching.h"
#include "src/Notification.h"
#include "src/ScratchText.h"

// The JSON form of a data set, one object per record, as the feed writes it one per line (JSON
// Lines) and as other outputs (MQTT) publish it. Every writer appends to a caller's string; once
// its capacity has held the largest record, writing allocates nothing.
//
// Numbers: every double is the shortest text that reads back as exactly that double
// (writeShortest), so a reader gets the generated value bit for bit; JSON has no text for
// infinities and NaN, so those (which no generation yields) are written as null. Strings are
// escaped per RFC 8259: '"' and '\' with a backslash, the control characters below U+0020 as \b,
// \t, \n, \f, \r or \u00XX, every other byte unchanged (valid UTF-8 stays as it is; the feed
// accepts only valid UTF-8 texts).
namespace sensornet {

// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// Appends the match object
// {"subscriber":"N3","criterion":"Acceleration > 3","quantity":"acceleration","sample":1,
// "value":8.166390873432159}, or null when there is no match. "sample" counts from 1, as the
// publication line does; "criterion" is criteria[match->slot].
// REQUIRES: `match` came from findMatch(criteria, ...).
void appendJsonMatch(std::string& out, std::string_view subscriber, const Criteria& criteria,
                     const std::optional<Match>& match);

// Appends the notification of a matching data set as a fleet publishes it:
// {"node":"N3","seq":7, and then the keys of the match object (appendJsonMatch) without its '{':
// {"node":"N3","seq":7,"subscriber":"N1",...,"value":8.166390873432159}. `node` is written as
// it is (a node name needs no escape).
// REQUIRES: `match` came from findMatch(criteria, ...).
void appendJsonNotification(std::string& out, std::string_view node, std::uint64_t seq,
                            std::string_view subscriber, const Criteria& criteria,
                            const Match& match);

// Appends the whole record of data set `seq` of seed `seed`, without a trailing newline, keys in
// this order: seq, seed, time (the local stamp in ISO 8601 with its offset), epoch_ms (the same
// instant in milliseconds since 1970 UTC, DateTime::epochMilliseconds), node (the first node
// name), acceleration, magnetic_field (rows [x,y,z]), temperature, pressure, humidity,
// angular_velocity, gps (two objects: time, latitude, north_south, longitude, east_west,
// quality, satellites, horizontal_precision, altitude, altitude_unit, geoidal_separation,
// geoidal_separation_unit, correction_age, correction_station, checksum), match (as
// appendJsonMatch).
// REQUIRES: `data` holds a complete generation that no thread changes meanwhile; `match` came
// from findMatch(criteria, data).
void appendJsonRecord(std::string& out, std::uint64_t seq, std::uint32_t seed,
                      const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match);

// The same record with `node` as its "node" (a fleet's "N17") instead of the first node name.
void appendJsonRecord(std::string& out, std::uint64_t seq, std::uint32_t seed,
                      std::string_view node, const Notification& data, std::string_view subscriber,
                      const Criteria& criteria, const std::optional<Match>& match);

// The same record written into `scratch` instead, for a reader that writes every record it
// expects: the text, valid until the scratch's next write. A string appended to zero-fills the
// record's room (some 30 KB) each time; the scratch grows once.
std::string_view writeJsonRecord(ScratchText& scratch, std::uint64_t seq, std::uint32_t seed,
                                 std::string_view node, const Notification& data,
                                 std::string_view subscriber, const Criteria& criteria,
                                 const std::optional<Match>& match);

}  // namespace sensornet

#endif  // SENSORNET_JSONLINES_H_
