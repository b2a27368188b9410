// SPDX-License-Identifier: MIT
#ifndef SENSORNET_GENERATION_H_
#define SENSORNET_GENERATION_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "src/DateTime.h"
#include "src/Notification.h"
#include "src/RandomDraw.h"

// One generation of a data set: the time stamp, the twenty fills in their fixed order, the node
// names; and the generator loops that repeat it. The order of the draws is what makes a seed
// reproduce its data sets: data set i of seed S is generation i of one MT19937 seeded S (Mt19937),
// each generation continuing the engine where the previous one ended.

namespace sensornet {

// The calendar time in whole seconds, low 32 bits: the seed of a run that is given none.
std::uint32_t clockSeed();

// The clock reading of data set `index` of `seed` on the virtual clock: seed * 1000 + index * step
// milliseconds since 1970, step = `periodMs`, or 1000 when it is 0. A reading past the last
// instant a DateTime can name is held just beyond it, so the stamp stays at that last instant
// (DateTime's clamping) instead of the count overflowing. The feed stamps with it and the checker
// proves the stamps against it.
DateTime::ClockReading virtualClockReading(std::uint32_t seed, std::uint64_t index,
                                           std::uint32_t periodMs);

// The same for a node of a fleet: seed * 1000 + (index * stepUs + offsetUs) / 1000 whole
// milliseconds, which for a period of whole milliseconds is seed * 1000 + index * step +
// offset. Held just beyond the last instant as above.
// REQUIRES: stepUs > 0.
DateTime::ClockReading virtualClockReading(std::uint32_t seed, std::uint64_t index,
                                           std::uint64_t stepUs, std::uint64_t offsetUs);

// Generates into `n` from one Mt19937 seeded `seed`, then sleeps `period` (outside the
// lock), until `stop` is requested.
void runGenerator(Notification& n, std::uint32_t seed, std::chrono::nanoseconds period,
                  const std::stop_token& stop);

namespace internal {

struct Generation {
  // The twenty fills, each member completely before the next, in this order; a three-axis table
  // row by row, x, y, z within a row; a GPS member fix 0, then fix 1. This order must never
  // change. 1212 real draws (two engine outputs each) and 16 integer draws.
  template <class Engine>
  static void fill(Notification& n, Engine& rng) {
    const auto real = [&rng](double a, double b) { return drawReal(rng, a, b); };
    const auto letter = [&rng](char zero, char one) {
      return drawInteger<std::int32_t>(rng, 0, 1) == 0 ? zero : one;
    };
    const auto whole = [&rng](std::uint32_t a, std::uint32_t b) { return drawInteger(rng, a, b); };

    for (auto& row : n.accelerationData)
      for (double& v : row) v = real(-9.81, 9.81);
    for (auto& row : n.magnetometerData)
      for (double& v : row) v = real(25, 65);
    for (double& v : n.temperatureData) v = real(-89.2, 56.7);
    for (double& v : n.pressureData) v = real(25000, 108480);
    for (double& v : n.humidityData) v = real(0, 100);
    for (auto& row : n.gyroscopeData)
      for (double& v : row) v = real(-3.14, 3.14);
    for (double& v : n.lattitude) v = real(0, 90);
    for (double& v : n.longitude) v = real(0, 180);
    for (char& c : n.northSouth) c = letter('N', 'S');
    for (char& c : n.eastWest) c = letter('E', 'W');
    for (auto& v : n.quality_indicator) v = whole(1, 4);
    for (auto& v : n.no_of_satellites) v = whole(0, 20);
    for (double& v : n.horizontal_precision) v = real(0, 1);
    for (double& v : n.altitude) v = real(-1419, 45000);
    for (char& c : n.altitudeUnit) c = letter('M', 'F');
    for (double& v : n.geoidal_seperation) v = real(0, 1000);
    for (char& c : n.geoidal_seperation_units) c = letter('M', 'F');
    for (double& v : n.correctionAge) v = real(0, 5);
    for (auto& v : n.correctionStation) v = whole(0, 5);
    for (auto& v : n.checksum) v = whole(0, 100);
  }
};

}  // namespace internal
}  // namespace sensornet

template <class Engine>
void Notification::generate(Engine& rng) {
  generateStamped(rng, [] { return std::chrono::system_clock::now().time_since_epoch(); });
}

template <class Engine>
void Notification::generate(Engine& rng, DateTime::ClockReading reading) {
  generateStamped(rng, [reading] { return reading; });
}

template <class Engine, class ClockRead>
void Notification::generateStamped(Engine& rng, ClockRead readClock) {
  {
    const std::lock_guard<std::mutex> lock(generationMutex);
    // The clock is read once the lock is held, so the stamp marks the start of the generation
    // itself, not of a wait for a publication to finish. It replaces the previous stamp in place.
    currentTime.emplace(readClock(), kTimeZoneHours);
    sensornet::internal::Generation::fill(*this, rng);
    writeNodeNames();
    generated = true;
  }
  firstGeneration.notify_all();
}

#endif  // SENSORNET_GENERATION_H_
