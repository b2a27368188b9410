// SPDX-License-Identifier: MIT
#include "src/Generation.h"

#include <algorithm>
#include <thread>

#include "src/Mt19937.h"

namespace sensornet {

DateTime::ClockReading virtualClockReading(std::uint32_t seed, std::uint64_t index,
                                           std::uint32_t periodMs) {
  const std::uint64_t stepUs = periodMs == 0 ? 1000000 : std::uint64_t{periodMs} * 1000;
  return virtualClockReading(seed, index, stepUs, 0);
}

DateTime::ClockReading virtualClockReading(std::uint32_t seed, std::uint64_t index,
                                           std::uint64_t stepUs, std::uint64_t offsetUs) {
  // One past the last local millisecond: any reading from here on stamps that last instant, and
  // as nanoseconds it is far inside the clock's 64-bit range.
  constexpr std::uint64_t kBeyond = DateTime::kLastMillisecond + 1;
  const std::uint64_t base = std::uint64_t{seed} * 1000;  // below kBeyond < 2^42
  // The microseconds from the base to kBeyond, below 2^52: index * stepUs + offsetUs is computed
  // only when it stays within them, so it cannot overflow.
  const std::uint64_t roomUs = (kBeyond - base) * 1000;
  std::uint64_t ms = kBeyond;
  if (offsetUs < roomUs && index <= (roomUs - offsetUs) / stepUs)
    ms = std::min(base + (index * stepUs + offsetUs) / 1000, kBeyond);
  return std::chrono::duration_cast<DateTime::ClockReading>(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

std::uint32_t clockSeed() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::uint32_t>(now.time_since_epoch().count());
}

void runGenerator(Notification& n, std::uint32_t seed, std::chrono::nanoseconds period,
                  const std::stop_token& stop) {
  // One engine for the whole run: each generation continues where the previous one ended.
  Mt19937 rng(seed);
  while (!stop.stop_requested()) {
    n.generate(rng);
    // Outside the lock: a publication waits at most for one generation, never for a sleep.
    std::this_thread::sleep_for(period);
  }
}

}  // namespace sensornet
