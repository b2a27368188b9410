// SPDX-License-Identifier: MIT
#include "src/Notification.h"

#include <cassert>

#include "src/Generation.h"
#include "src/Matching.h"
#include "src/NumberText.h"
#include "src/Report.h"
#include "src/StandardOutput.h"

Notification::Notification() : GPS_position_indicator("GP") {}

void Notification::publish(const Notification& notificationObject) const {
  publish(notificationObject, sensornet::standardOutput());
}

void Notification::publish(const Notification& notificationObject, std::ostream& out) const {
  notificationObject.withGeneration(
      [this, &out](const Notification& n) { sensornet::writePublication(out, n, *this); });
}

Notification::GpsFix Notification::fix(std::size_t f) const {
  assert(f < kFixes);
  return {lattitude[f],
          northSouth[f],
          longitude[f],
          eastWest[f],
          quality_indicator[f],
          no_of_satellites[f],
          horizontal_precision[f],
          altitude[f],
          altitudeUnit[f],
          geoidal_seperation[f],
          geoidal_seperation_units[f],
          correctionAge[f],
          correctionStation[f],
          checksum[f]};
}

void Notification::writeNodeNames() {
  // "N" and the node's number: the digits are written afresh for every name, so no name carries
  // digits of an earlier one. Two-character names fit the string's own storage, so this
  // allocates nothing once the names exist.
  for (std::size_t i = 0; i < kNodeNames; ++i) {
    char ss[1 + sensornet::kDecimalCapacity] = {'N'};
    const char* const end = sensornet::writeDecimal(ss + 1, static_cast<std::uint32_t>(i + 1));
    stringNodeNames[i].assign(ss, static_cast<std::size_t>(end - ss));
  }
}

void Notification::protectedCreateRandomNotification() {
  sensornet::runGenerator(*this, sensornet::clockSeed(), std::chrono::seconds{1},
                          std::stop_token{});
}
