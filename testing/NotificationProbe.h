// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_NOTIFICATIONPROBE_H_
#define SENSORNET_TESTING_NOTIFICATIONPROBE_H_

#include <ostream>
#include <string>
#include <string_view>

#include "src/FlushPointWriter.h"
#include "src/Matching.h"
#include "src/Notification.h"

namespace sensornet::testing {

// Sets the tables of a record for tests, benchmarks and fuzzers, to values a random generation
// would rarely give; compares two data sets; runs the matching phase of a publication alone.
// REQUIRES for every use: no thread generates into the record meanwhile.
class NotificationProbe {
 public:
  static Notification::AxisTable& acceleration(Notification& n) { return n.accelerationData; }
  static Notification::AxisTable& magnetometer(Notification& n) { return n.magnetometerData; }
  static Notification::AxisTable& gyroscope(Notification& n) { return n.gyroscopeData; }
  static Notification::SampleTable& temperature(Notification& n) { return n.temperatureData; }
  static Notification::SampleTable& pressure(Notification& n) { return n.pressureData; }
  static Notification::SampleTable& humidity(Notification& n) { return n.humidityData; }

  // Every character member, fix 0 then fix 1: north/south, east/west, altitude unit, separation
  // unit.
  static std::string gpsLetters(const Notification& n) {
    std::string letters;
    for (const char Notification::GpsFix::*member :
         {&Notification::GpsFix::northSouth, &Notification::GpsFix::eastWest,
          &Notification::GpsFix::altitudeUnit, &Notification::GpsFix::geoidal_seperation_units})
      for (std::size_t f = 0; f < Notification::kFixes; ++f) letters += n.fix(f).*member;
    return letters;
  }

  // Whether two records hold the same generated values, names and GPS fixes (time stamps aside).
  static bool sameValues(const Notification& a, const Notification& b) {
    for (std::size_t f = 0; f < Notification::kFixes; ++f) {
      const Notification::GpsFix x = a.fix(f);
      const Notification::GpsFix y = b.fix(f);
      if (x.lattitude != y.lattitude || x.northSouth != y.northSouth ||
          x.longitude != y.longitude || x.eastWest != y.eastWest ||
          x.quality_indicator != y.quality_indicator || x.no_of_satellites != y.no_of_satellites ||
          x.horizontal_precision != y.horizontal_precision || x.altitude != y.altitude ||
          x.altitudeUnit != y.altitudeUnit || x.geoidal_seperation != y.geoidal_seperation ||
          x.geoidal_seperation_units != y.geoidal_seperation_units ||
          x.correctionAge != y.correctionAge || x.correctionStation != y.correctionStation ||
          x.checksum != y.checksum)
        return false;
    }
    return a.acceleration() == b.acceleration() && a.magneticField() == b.magneticField() &&
           a.temperature() == b.temperature() && a.pressure() == b.pressure() &&
           a.humidity() == b.humidity() && a.angularVelocity() == b.angularVelocity() &&
           a.nodeNames() == b.nodeNames();
  }

  // The matching phase alone, `criteria` against `data`, written to `out`.
  static void match(std::string_view subscriber, const Criteria& criteria, const Notification& data,
                    std::ostream& out) {
    FlushPointWriter w(out);
    if (const auto m = findMatch(criteria, data)) writePublicationLine(w, subscriber, criteria, *m);
  }
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_NOTIFICATIONPROBE_H_
