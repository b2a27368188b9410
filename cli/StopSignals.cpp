// SPDX-License-Identifier: MIT
#include "cli/StopSignals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace sensornet::cli {
namespace {

// Written by a signal handler and read by every thread: only lock-free atomics are safe for both.
// 0: no signal; else the number of the signal.
std::atomic<int> stopFlag{0};
// The second signal; else 0.
std::atomic<int> secondFlag{0};
// The eventfd the handler writes to, -1 before a SignalStop exists.
std::atomic<int> wakeFd{-1};
std::atomic<bool> watcherDone{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGHUP was ignored when the program started (nohup): it stays so, and no handler is installed.
std::atomic<bool> hangupIgnored{false};

void defaultActions() {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (const int signal : kStopSignals)
    if (signal != SIGHUP || !hangupIgnored.load()) sigaction(signal, &fallback, nullptr);
}

void wakeWatcher() {
  const std::uint64_t one = 1;
  if (const int fd = wakeFd.load(); fd >= 0) [[maybe_unused]]
    const auto written = ::write(fd, &one, sizeof one);
}

void onStopSignal(int signal) {
  const int saved = errno;  // write() may change it under the interrupted code
  if (int none = 0; stopFlag.compare_exchange_strong(none, signal)) {
    wakeWatcher();
  } else if (int noSecond = 0; secondFlag.compare_exchange_strong(noSecond, signal)) {
    // What the stop waits for ends at this one; a third signal finds the default action.
    defaultActions();
    wakeWatcher();
  } else {
    // A third that came before the default actions were back (the handler of the second was
    // still running): the default action once this handler returns and the signal is unblocked.
    defaultActions();
    std::raise(signal);
  }
  errno = saved;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

}  // namespace

SignalStop::SignalStop(std::stop_source source) : source_(std::move(source)) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wakeFd.store(fd);
  watcher_ = std::thread([this, fd] {
    using Steady = std::chrono::steady_clock;
    std::uint64_t value = 0;
    bool stopped = false;
    // Once the first signal came, until its grace ends. A flag beside a plain time rather than an
    // optional: GCC 12 under -fsanitize=thread takes the optional's value for uninitialized.
    bool inGrace = false;
    Steady::time_point graceEnd{};
    for (;;) {
      int timeoutMs = -1;
      if (inGrace) {
        // Rounded up, so that the wait never ends just before the grace does and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(graceEnd - Steady::now());
        timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd ready = {fd, POLLIN, 0};
      const int got = ::poll(&ready, 1, timeoutMs);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && (ready.revents & POLLIN) != 0) [[maybe_unused]]
        const ssize_t drained = ::read(fd, &value, sizeof value);
      if (watcherDone.load()) return;
      if (!stopped && stopFlag.load() != 0) {
        stopped = true;
        graceEnd = Steady::now() + kGrace;
        inGrace = true;
        source_.request_stop();
      }
      if (secondFlag.load() != 0) {
        grace_.request_stop();
        second_.request_stop();
        return;
      }
      if (inGrace && Steady::now() >= graceEnd) {
        grace_.request_stop();
        inGrace = false;
      }
    }
  });
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  // Not reset at the first signal: the handler itself decides what a second one does.
  sigemptyset(&action.sa_mask);
  struct sigaction hangup = {};
  sigaction(SIGHUP, nullptr, &hangup);
  hangupIgnored.store(hangup.sa_handler == SIG_IGN);
  for (const int signal : kStopSignals)
    if (signal != SIGHUP || !hangupIgnored.load()) sigaction(signal, &action, nullptr);
}

SignalStop::~SignalStop() {
  watcherDone.store(true);
  const std::uint64_t one = 1;
  const int fd = wakeFd.load();
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  watcher_.join();
  // The descriptor stays open: a late signal's handler may still write to it.
}

std::optional<int> stopSignal() {
  const int flag = stopFlag.load();
  if (flag <= 0) return std::nullopt;
  return flag;
}

std::optional<int> secondStopSignal() {
  const int flag = secondFlag.load();
  if (flag <= 0) return std::nullopt;
  return flag;
}

std::string stopSignalName(int signal) { return signalName(signal); }

bool sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline,
                         const std::stop_token& stop) {
  // Nothing else notifies this condition: the wait ends at the deadline or at the stop request,
  // which std::condition_variable_any wakes through the token. Made once per thread, since the
  // condition allocates.
  thread_local std::mutex mutex;
  thread_local std::condition_variable_any never;
  std::unique_lock<std::mutex> lock(mutex);
  return never.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested();
}

void endBySignal(int signal) {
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
  // Not reached: SIGINT, SIGTERM and SIGHUP end the process by default.
  std::_Exit(128 + signal);
}

}  // namespace sensornet::cli
