#ifndef SENSORNET_TESTS_NOTIFICATIONPROBE_H_
#define SENSORNET_TESTS_NOTIFICATIONPROBE_H_

#include <ostream>

#include "FlushPointWriter.h"
#include "Notification.h"

// Reaches the private tables of a record for tests, benchmarks and fuzzers: to set sample values
// that a random generation would rarely give, to compare two data sets field by field, and to run
// one phase of a publication on its own.
// REQUIRES for every use: no thread generates into the record meanwhile.
class NotificationProbe {
 public:
  static Notification::AxisTable& acceleration(Notification& n) { return n.accelerationData; }
  static Notification::AxisTable& magnetometer(Notification& n) { return n.magnetometerData; }
  static Notification::AxisTable& gyroscope(Notification& n) { return n.gyroscopeData; }
  static Notification::SampleTable& temperature(Notification& n) { return n.temperatureData; }
  static Notification::SampleTable& pressure(Notification& n) { return n.pressureData; }
  static Notification::SampleTable& humidity(Notification& n) { return n.humidityData; }
  static const auto& nodeNames(const Notification& n) { return n.stringNodeNames; }
  static const std::string& talker(const Notification& n) { return n.GPS_position_indicator; }
  static const std::optional<DateTime>& currentTime(const Notification& n) { return n.currentTime; }
  static const auto& checksum(const Notification& n) { return n.checksum; }

  // The fields of one GPS line, for rendering it a second way.
  struct Fix {
    double lattitude;
    char northSouth;
    double longitude;
    char eastWest;
    std::uint32_t quality_indicator;
    std::uint32_t no_of_satellites;
    double horizontal_precision;
    double altitude;
    char altitudeUnit;
    double geoidal_seperation;
    char geoidal_seperation_units;
    double correctionAge;
    std::uint32_t correctionStation;
    std::uint32_t checksum;
  };
  static Fix fix(const Notification& n, std::size_t f) {
    return {n.lattitude[f],
            n.northSouth[f],
            n.longitude[f],
            n.eastWest[f],
            n.quality_indicator[f],
            n.no_of_satellites[f],
            n.horizontal_precision[f],
            n.altitude[f],
            n.altitudeUnit[f],
            n.geoidal_seperation[f],
            n.geoidal_seperation_units[f],
            n.correctionAge[f],
            n.correctionStation[f],
            n.checksum[f]};
  }

  // Every character member, fix 0 then fix 1: north/south, east/west, altitude unit, separation
  // unit.
  static std::string gpsLetters(const Notification& n) {
    return {n.northSouth[0],
            n.northSouth[1],
            n.eastWest[0],
            n.eastWest[1],
            n.altitudeUnit[0],
            n.altitudeUnit[1],
            n.geoidal_seperation_units[0],
            n.geoidal_seperation_units[1]};
  }

  // Whether two records hold the same generated values, names and GPS fixes (time stamps aside).
  static bool sameValues(const Notification& a, const Notification& b) {
    return a.accelerationData == b.accelerationData && a.magnetometerData == b.magnetometerData &&
           a.temperatureData == b.temperatureData && a.pressureData == b.pressureData &&
           a.humidityData == b.humidityData && a.gyroscopeData == b.gyroscopeData &&
           a.stringNodeNames == b.stringNodeNames && a.lattitude == b.lattitude &&
           a.longitude == b.longitude && a.northSouth == b.northSouth && a.eastWest == b.eastWest &&
           a.quality_indicator == b.quality_indicator && a.no_of_satellites == b.no_of_satellites &&
           a.horizontal_precision == b.horizontal_precision && a.altitude == b.altitude &&
           a.altitudeUnit == b.altitudeUnit && a.geoidal_seperation == b.geoidal_seperation &&
           a.geoidal_seperation_units == b.geoidal_seperation_units &&
           a.correctionAge == b.correctionAge && a.correctionStation == b.correctionStation &&
           a.checksum == b.checksum;
  }

  // The matching phase alone, `publisher`'s criteria against `data`.
  static void match(const Notification& publisher, const Notification& data, std::ostream& out) {
    FlushPointWriter w(out);
    publisher.writeMatch(data, w);
  }
};

#endif  // SENSORNET_TESTS_NOTIFICATIONPROBE_H_
