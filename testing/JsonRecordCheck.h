// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_JSONRECORDCHECK_H_
#define SENSORNET_TESTING_JSONRECORDCHECK_H_

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/Notification.h"
#include "testing/FeedReplay.h"

// Checks a JSON Lines record of the feed, read back by a second parser (nlohmann-json, tests
// only), against a replayed generation. For test programs that link nlohmann_json.
namespace sensornet::testing {

// Keeps the keys in the order of the text, so that their order can be checked.
using Json = nlohmann::ordered_json;

inline bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

inline void expectSameValues(const Json& values, const Notification::SampleTable& t) {
  ASSERT_EQ(values.size(), t.size());
  for (std::size_t k = 0; k < t.size(); ++k)
    EXPECT_TRUE(sameBits(values[k].get<double>(), t[k])) << k;
}
inline void expectSameValues(const Json& rows, const Notification::AxisTable& t) {
  ASSERT_EQ(rows.size(), t.size());
  for (std::size_t k = 0; k < t.size(); ++k) {
    ASSERT_EQ(rows[k].size(), Notification::kAxes);
    for (std::size_t a = 0; a < Notification::kAxes; ++a)
      EXPECT_TRUE(sameBits(rows[k][a].get<double>(), t[k][a])) << k << "," << a;
  }
}

// Record `seq` of seed `seed` on the virtual clock at `periodMs` holds, bit for bit and key by
// key in order, the values of `data` (that data set's replayed generation). The match is not
// looked at here.
inline void expectRecordOfReplay(const Json& record, std::uint64_t seq, std::uint32_t seed,
                                 const std::string& node, DateTime::ClockReading reading,
                                 const Notification& data);

inline void expectRecordOfReplay(const Json& record, std::uint64_t seq, std::uint32_t seed,
                                 std::uint32_t periodMs, const Notification& data) {
  expectRecordOfReplay(record, seq, seed, "N1", virtualStamp(seed, seq, periodMs), data);
}

// The same for any node and clock reading: record `seq` names `node`, `seed`, the ISO stamp of
// `reading` and the reading itself as epoch_ms.
inline void expectRecordOfReplay(const Json& record, std::uint64_t seq, std::uint32_t seed,
                                 const std::string& node, DateTime::ClockReading reading,
                                 const Notification& data) {
  const std::string stamp = isoStamp(reading);
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"seq", "seed", "time", "epoch_ms", "node", "acceleration",
                                      "magnetic_field", "temperature", "pressure", "humidity",
                                      "angular_velocity", "gps", "match"}));
  EXPECT_EQ(record["seq"].get<std::uint64_t>(), seq);
  EXPECT_EQ(record["seed"].get<std::uint64_t>(), seed);
  EXPECT_EQ(record["time"].get<std::string>(), stamp);
  // The virtual clock's instant itself: what the stamp names, in ms since 1970 UTC.
  EXPECT_EQ(record["epoch_ms"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(reading).count());
  EXPECT_EQ(record["node"], node);
  expectSameValues(record["acceleration"], data.acceleration());
  expectSameValues(record["magnetic_field"], data.magneticField());
  expectSameValues(record["temperature"], data.temperature());
  expectSameValues(record["pressure"], data.pressure());
  expectSameValues(record["humidity"], data.humidity());
  expectSameValues(record["angular_velocity"], data.angularVelocity());
  ASSERT_EQ(record["gps"].size(), Notification::kFixes);
  for (std::size_t f = 0; f < Notification::kFixes; ++f) {
    const Json& g = record["gps"][f];
    const Notification::GpsFix x = data.fix(f);
    EXPECT_EQ(keysOf(g), (std::vector<std::string>{
                             "time", "latitude", "north_south", "longitude", "east_west", "quality",
                             "satellites", "horizontal_precision", "altitude", "altitude_unit",
                             "geoidal_separation", "geoidal_separation_unit", "correction_age",
                             "correction_station", "checksum"}));
    // The report's time text "hh:mm:ss:mmm" of the same stamp.
    EXPECT_EQ(g["time"].get<std::string>(), stamp.substr(11, 8) + ":" + stamp.substr(20, 3));
    EXPECT_TRUE(sameBits(g["latitude"].get<double>(), x.lattitude));
    EXPECT_EQ(g["north_south"], std::string(1, x.northSouth));
    EXPECT_TRUE(sameBits(g["longitude"].get<double>(), x.longitude));
    EXPECT_EQ(g["east_west"], std::string(1, x.eastWest));
    EXPECT_EQ(g["quality"].get<std::uint32_t>(), x.quality_indicator);
    EXPECT_EQ(g["satellites"].get<std::uint32_t>(), x.no_of_satellites);
    EXPECT_TRUE(sameBits(g["horizontal_precision"].get<double>(), x.horizontal_precision));
    EXPECT_TRUE(sameBits(g["altitude"].get<double>(), x.altitude));
    EXPECT_EQ(g["altitude_unit"], std::string(1, x.altitudeUnit));
    EXPECT_TRUE(sameBits(g["geoidal_separation"].get<double>(), x.geoidal_seperation));
    EXPECT_EQ(g["geoidal_separation_unit"], std::string(1, x.geoidal_seperation_units));
    EXPECT_TRUE(sameBits(g["correction_age"].get<double>(), x.correctionAge));
    EXPECT_EQ(g["correction_station"].get<std::uint32_t>(), x.correctionStation);
    EXPECT_EQ(g["checksum"].get<std::uint32_t>(), x.checksum);
  }
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_JSONRECORDCHECK_H_
