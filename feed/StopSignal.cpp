// SPDX-License-Identifier: MIT
#include "StopSignal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "Diagnostic.h"

namespace sensornet::feed {
namespace {

// Written by a signal handler and read by every thread: only a lock-free atomic is safe for both.
// 0: no stop; kProgramStop: requestStop(); else the number of the signal.
constexpr int kProgramStop = -1;
std::atomic<int> stopFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int signal) {
  // The first stop wins: a signal after requestStop() still names itself, a second signal kills.
  int expected = 0;
  if (!stopFlag.compare_exchange_strong(expected, signal) && expected == kProgramStop)
    stopFlag.store(signal);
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

void requestStop() {
  int expected = 0;
  stopFlag.compare_exchange_strong(expected, kProgramStop);
}

bool stopRequested() { return stopFlag.load() != 0; }

std::optional<int> stopSignal() {
  const int flag = stopFlag.load();
  if (flag <= 0) return std::nullopt;
  return flag;
}

void sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline) {
  while (!stopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_until(std::min(deadline, now + kStopPollInterval));
  }
}

void endByStopSignal(std::uint64_t made, std::optional<std::uint64_t> count, std::uint64_t finished,
                     const char* done) {
  const int signal = stopSignal().value_or(SIGTERM);
  std::string line = std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                     " after " + std::to_string(made);
  if (count) line += " of " + std::to_string(*count);
  line += " data sets; " + std::to_string(finished) + " " + done;
  writeDiagnostic(line);
  // The default action, with the signal not blocked, ends the process at raise().
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  // Not reached: SIGINT and SIGTERM end the process by default.
  std::_Exit(128 + signal);
}

}  // namespace sensornet::feed
