// SPDX-License-Identifier: MIT
#ifndef SENSORNET_NOTIFICATION_H_
#define SENSORNET_NOTIFICATION_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "src/DateTime.h"
#include "src/Subscription.h"

namespace sensornet::internal {
struct Generation;
}
namespace sensornet::testing {
class NotificationProbe;
}

// A Notification is one sensor data set: six tables of 100 samples (acceleration, magnetic field
// and angular velocity with axes x, y, z; temperature, pressure and humidity), the names of the
// three nodes, the time stamp of the generation and two GPS fixes laid out like the fields of an
// NMEA GGA sentence. Through its Subscription base it also carries a subscriber ID and criteria.
//
// Sizes are fixed, so every table is held by value and every generation overwrites it in place;
// a generation allocates nothing. A record is never copied or assigned.
//
// Sharing: one thread generates into a record while another publishes it. A generation (time
// stamp, the twenty fills, the node names) and a publication (report and matching) both hold the
// record's lock for their whole length, so a publication always sees exactly one complete
// generation with its own time stamp; a publication of a record not yet generated waits until a
// generation exists. That need not be the first: once woken, the publication competes for the
// lock with the generator, which may complete further generations first. Neither side sleeps while
// it holds the lock. A publication that blocks on its output (a reader that stops reading) keeps
// the lock, so the next generation waits for it rather than tear the data set being printed.
//
// The const accessors read without the lock: they are for a record that no other thread
// generates into meanwhile (the feed's and the checker's own records), or for use inside
// withGeneration.
class Notification : public Subscription {
 public:
  static constexpr std::size_t kSamples = 100;
  static constexpr std::size_t kAxes = 3;
  static constexpr std::size_t kNodeNames = 3;
  static constexpr std::size_t kFixes = 2;
  // The local time of every time stamp is UTC plus three hours.
  static constexpr float kTimeZoneHours = 3.0F;

  using AxisTable = std::array<std::array<double, kAxes>, kSamples>;
  using SampleTable = std::array<double, kSamples>;
  template <class T>
  using PerFix = std::array<T, kFixes>;

  // The fields of one GPS fix, in the order of its report line.
  struct GpsFix {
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

  // Three empty node names, "GP" as talker, no values and no time stamp.
  Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  ~Notification() = default;

  // One publication to standard output (the library's output path, see StandardOutput.h): the
  // report of `notificationObject`, then the first sample value that satisfies one of this
  // record's criteria, as a publication line.
  // REQUIRES: some thread generates into `notificationObject` (else this waits for ever).
  void publish(const Notification& notificationObject) const;
  // The same publication written to `out`. Bytes go out in one unformatted write per flush point
  // (each end of line and each table end); `out`'s formatting settings play no part.
  void publish(const Notification& notificationObject, std::ostream& out) const;

  // Calls `f(*this)` holding the record's lock, once a generation is complete: `f` sees exactly
  // one whole generation (the latest when it took the lock). REQUIRES: some thread generates into
  // this record, or has.
  template <class F>
  void withGeneration(F&& f) const {
    std::unique_lock<std::mutex> lock(generationMutex);
    firstGeneration.wait(lock, [this] { return generated; });
    f(*this);
  }

  // One generation drawn from `rng`, stamped with the system clock at its start. Defined, with
  // the order of the draws, in Generation.h.
  // REQUIRES: rng() returns values in [0, 2^32), as std::mt19937 does.
  template <class Engine>
  void generate(Engine& rng);
  // One generation stamped with a given clock reading instead of the system clock.
  template <class Engine>
  void generate(Engine& rng, DateTime::ClockReading reading);

  const AxisTable& acceleration() const { return accelerationData; }
  const AxisTable& magneticField() const { return magnetometerData; }
  const SampleTable& temperature() const { return temperatureData; }
  const SampleTable& pressure() const { return pressureData; }
  const SampleTable& humidity() const { return humidityData; }
  const AxisTable& angularVelocity() const { return gyroscopeData; }
  const std::array<std::string, kNodeNames>& nodeNames() const { return stringNodeNames; }
  const std::string& talker() const { return GPS_position_indicator; }
  // Empty until the first generation.
  const std::optional<DateTime>& time() const { return currentTime; }
  // REQUIRES: f < kFixes.
  GpsFix fix(std::size_t f) const;
  // Whether a generation has completed. REQUIRES: as for the other accessors.
  bool hasGeneration() const { return generated; }

 protected:
  // The endless generator: seeds one std::mt19937 from the whole-second calendar clock, then makes
  // one generation a second. Never returns. It is sensornet::runGenerator with the clock's seed,
  // one second and a token that never stops; tests drive that loop with other seeds and periods.
  void protectedCreateRandomNotification();

 private:
  friend struct sensornet::internal::Generation;       // fills the tables in the fixed order
  friend class sensornet::testing::NotificationProbe;  // tests set sample values through it

  template <class Engine, class ClockRead>
  void generateStamped(Engine& rng, ClockRead readClock);
  void writeNodeNames();

  AxisTable accelerationData;
  AxisTable magnetometerData;
  SampleTable temperatureData;
  SampleTable pressureData;
  SampleTable humidityData;
  AxisTable gyroscopeData;
  std::array<std::string, kNodeNames> stringNodeNames;

 protected:
  std::string GPS_position_indicator;
  std::optional<DateTime> currentTime;  // empty until the first generation
  PerFix<double> lattitude;
  PerFix<double> longitude;
  PerFix<char> northSouth;
  PerFix<char> eastWest;
  PerFix<std::uint32_t> quality_indicator;
  PerFix<std::uint32_t> no_of_satellites;
  PerFix<double> horizontal_precision;
  PerFix<double> altitude;
  PerFix<char> altitudeUnit;
  PerFix<double> geoidal_seperation;
  PerFix<char> geoidal_seperation_units;
  PerFix<double> correctionAge;
  PerFix<std::uint32_t> correctionStation;
  PerFix<std::uint32_t> checksum;

 private:
  // The record's lock, and the record of its first completed generation that a publication waits
  // on. Mutable because publishing reads the record through a const reference.
  mutable std::mutex generationMutex;
  mutable std::condition_variable firstGeneration;
  bool generated = false;
};

#endif  // SENSORNET_NOTIFICATION_H_
