#include "StopSignal.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace sensornet::feed {
namespace {

// Written by a signal handler and read by every thread: only a lock-free atomic is safe for both.
std::atomic<int> stopFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int /*signal*/) {
  stopFlag.store(1);
  // SA_RESETHAND gives back only the signal that came; a second one of the other kind kills too.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  sigaction(SIGTERM, &fallback, nullptr);
}

}  // namespace

void stopOnSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  // The first signal asks for the clean stop; the handler is then gone, so a second one kills.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void requestStop() { stopFlag.store(1); }

bool stopRequested() { return stopFlag.load() != 0; }

void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline) {
  while (!stopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_until(std::min(deadline, now + kStopPollInterval));
  }
}

}  // namespace sensornet::feed
