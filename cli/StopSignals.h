// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CLI_STOPSIGNALS_H_
#define SENSORNET_CLI_STOPSIGNALS_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sensornet::cli {

// The one meaning of SIGINT, SIGTERM and SIGHUP (a closed terminal, or a service manager's stop)
// in both programs, for a run that must end cleanly instead of dying at the signal:
//
//   - the first asks the run to stop after what is under way (the feed's data set, the checker's
//     message), and the run still ends with its summary: stopSource() is requested;
//   - a second cuts short what the stop then waits for (the feed's drain and clean disconnect,
//     the checker's unsubscribe); the summary still comes and the program ends as after the first
//     alone: secondSignal() is requested, so a drain that holds its token ends at once;
//   - a third ends the process at once by its default action, for a run stuck where no token
//     reaches (a write to a stalled reader).
//
// What the end after the first signal may still take on its own (the checker's count of missing
// notifications: minutes at a million nodes) ends kGrace after it, as at a second signal:
// graceOver() is requested then, so that one signal is answered within a second.
//
// While an object of this class lives, the handler records each signal in a lock-free atomic and
// writes to an eventfd (both async-signal-safe); a thread of this object waits on that eventfd and
// requests the stops, which wake every wait that holds their tokens at once (the loop thread owns
// its waits; the handler only knocks). SIGHUP ignored when the object is made (nohup) stays
// ignored. A run may request stopSource() on a failure of its own (stopSignal() stays none for
// that). One per process.
class SignalStop {
 public:
  // Installs the handlers and starts the thread, which requests the stop of `source`. Throws
  // std::system_error if the eventfd or the thread cannot be made.
  explicit SignalStop(std::stop_source source = {});
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  // Ends the thread; the handlers stay (a late signal is still recorded).
  ~SignalStop();

  std::stop_source& stopSource() { return source_; }
  // Requested by the second signal.
  std::stop_token secondSignal() const { return second_.get_token(); }
  // Requested kGrace after the first signal, or at the second, whichever comes first.
  std::stop_token graceOver() const { return grace_.get_token(); }

  // 300 ms of the second a signal is answered in: the rest is for the summary of a million nodes
  // (one pass over them, about 0.1 CPU seconds) on a loaded machine.
  static constexpr std::chrono::milliseconds kGrace{300};

 private:
  std::stop_source source_;
  std::stop_source second_;
  std::stop_source grace_;
  std::thread watcher_;
};

// The first signal (SIGINT, SIGTERM or SIGHUP), none when no signal came.
std::optional<int> stopSignal();

// The second signal, none when fewer came.
std::optional<int> secondStopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string stopSignalName(int signal);

// Sleeps until `deadline` or until `stop` is requested, whichever comes first; returns whether a
// stop was requested. Wakes at the request itself, without polling.
bool sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline,
                         const std::stop_token& stop);

// Ends the process by `signal` with its default action, so that a shell or a service manager
// sees an interrupted run (status 128 + signal in a shell).
// REQUIRES: `signal` is SIGINT, SIGTERM or SIGHUP.
[[noreturn]] void endBySignal(int signal);

}  // namespace sensornet::cli

#endif  // SENSORNET_CLI_STOPSIGNALS_H_
