#include "StopSignal.h"

#include <algorithm>
#include <csignal>
#include <thread>

namespace sensornet::feed {
namespace {

volatile std::sig_atomic_t stopFlag = 0;

void onStopSignal(int /*signal*/) { stopFlag = 1; }

// How often a sleep looks at the flag: short enough to stop promptly, long enough not to spin.
constexpr auto kStep = std::chrono::milliseconds(20);

}  // namespace

void stopOnSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline) {
  while (!stopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_until(std::min(deadline, now + kStep));
  }
}

}  // namespace sensornet::feed
