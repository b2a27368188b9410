#include "Generation.h"

#include <random>
#include <thread>

namespace sensornet {

std::uint32_t clockSeed() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::uint32_t>(now.time_since_epoch().count());
}

void runGenerator(Notification& n, std::uint32_t seed, std::chrono::nanoseconds period,
                  const std::stop_token& stop) {
  // One engine for the whole run: each generation continues where the previous one ended.
  std::mt19937 rng(seed);
  while (!stop.stop_requested()) {
    n.generate(rng);
    // Outside the lock: a publication waits at most for one generation, never for a sleep.
    std::this_thread::sleep_for(period);
  }
}

}  // namespace sensornet
