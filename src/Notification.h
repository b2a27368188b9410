#ifndef SENSORNET_NOTIFICATION_H_
#define SENSORNET_NOTIFICATION_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "DateTime.h"
#include "RandomDraw.h"
#include "Subscription.h"

class FlushPointWriter;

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
// generation with its own time stamp; a publication of a record not yet generated waits for its
// first generation. Neither side sleeps while it holds the lock. A publication that blocks on its
// output (a reader that stops reading) keeps the lock, so the next generation waits for it rather
// than tear the data set being printed.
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

  // Three empty node names, "GP" as talker, no values and no time stamp.
  Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  ~Notification() = default;

  // One publication to standard output: the report of `notificationObject`, then the first sample
  // value that satisfies one of this record's criteria, as a publication line.
  // REQUIRES: some thread generates into `notificationObject` (else this waits for ever).
  void publish(const Notification& notificationObject) const;
  // The same publication written to `out`. Bytes go out in one unformatted write per flush point
  // (each end of line and each table end); `out`'s formatting settings play no part.
  void publish(const Notification& notificationObject, std::ostream& out) const;

  // One generation drawn from `rng`, stamped with the system clock at its start.
  // REQUIRES: rng() returns values in [0, 2^32), as std::mt19937 does.
  template <class Engine>
  void generate(Engine& rng);
  // One generation stamped with a given clock reading instead of the system clock.
  template <class Engine>
  void generate(Engine& rng, DateTime::ClockReading reading);

 protected:
  // The endless generator: seeds one std::mt19937 from the whole-second calendar clock, then makes
  // one generation a second. Never returns.
  void protectedCreateRandomNotification();

  // The generator loop with its seed and period given, ending once `stop` is requested. The
  // program's generator runs it with the clock's seed, one second and a token that never stops.
  void runGenerator(std::uint32_t seed, std::chrono::nanoseconds period,
                    const std::stop_token& stop);

 private:
  friend class NotificationProbe;  // tests and benchmarks set sample values through it

  // The two phases of a publication. REQUIRES: `n`'s lock held and its first generation done.
  static void writeReport(const Notification& n, FlushPointWriter& w);
  void writeMatch(const Notification& n, FlushPointWriter& w) const;

  template <class Engine, class ClockRead>
  void generateStamped(Engine& rng, ClockRead readClock);
  template <class Engine>
  void fill(Engine& rng);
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
    fill(rng);
    writeNodeNames();
    generated = true;
  }
  firstGeneration.notify_all();
}

// The twenty fills, each member completely before the next, in this order; a three-axis table row
// by row, x, y, z within a row; a GPS member fix 0, then fix 1. The order is what makes a seed
// reproduce its data sets, so it must never change.
template <class Engine>
void Notification::fill(Engine& rng) {
  const auto real = [&rng](double a, double b) { return drawReal(rng, a, b); };
  const auto letter = [&rng](char zero, char one) {
    return drawInteger<std::int32_t>(rng, 0, 1) == 0 ? zero : one;
  };
  const auto whole = [&rng](std::uint32_t a, std::uint32_t b) { return drawInteger(rng, a, b); };

  for (auto& row : accelerationData)
    for (double& v : row) v = real(-9.81, 9.81);
  for (auto& row : magnetometerData)
    for (double& v : row) v = real(25, 65);
  for (double& v : temperatureData) v = real(-89.2, 56.7);
  for (double& v : pressureData) v = real(25000, 108480);
  for (double& v : humidityData) v = real(0, 100);
  for (auto& row : gyroscopeData)
    for (double& v : row) v = real(-3.14, 3.14);
  for (double& v : lattitude) v = real(0, 90);
  for (double& v : longitude) v = real(0, 180);
  for (char& c : northSouth) c = letter('N', 'S');
  for (char& c : eastWest) c = letter('E', 'W');
  for (auto& v : quality_indicator) v = whole(1, 4);
  for (auto& v : no_of_satellites) v = whole(0, 20);
  for (double& v : horizontal_precision) v = real(0, 1);
  for (double& v : altitude) v = real(-1419, 45000);
  for (char& c : altitudeUnit) c = letter('M', 'F');
  for (double& v : geoidal_seperation) v = real(0, 1000);
  for (char& c : geoidal_seperation_units) c = letter('M', 'F');
  for (double& v : correctionAge) v = real(0, 5);
  for (auto& v : correctionStation) v = whole(0, 5);
  for (auto& v : checksum) v = whole(0, 100);
}

#endif  // SENSORNET_NOTIFICATION_H_
