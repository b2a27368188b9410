// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_STOPSIGNAL_H_
#define SENSORNET_FEED_STOPSIGNAL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sensornet::feed {

// A stop asked for by SIGINT, SIGTERM or SIGHUP (a closed terminal, or a service manager's
// reload-less restart), for a feed that must end cleanly (finish the data set under way, drain
// what it has sent, disconnect) instead of dying at the signal.
//
// While an object of this class lives, the first of these signals records its number in a
// lock-free atomic and writes to an eventfd (both async-signal-safe); a thread of this object
// waits on that eventfd and requests the stop of stopSource(), which wakes every wait that holds
// its token at once. A second signal ends the process at once by its default action, unless a
// drain has said it takes one (acceptSecondSignal): then it is recorded (secondStopSignal()) and
// requests the stop of secondSignal() instead, which ends that drain, and a third ends the
// process. SIGHUP ignored when the object is made (nohup) stays ignored. Outputs request the
// first stop on a failure of their own (stopSignal() stays none for that). One per process.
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
  // Requested by a second signal once acceptSecondSignal() was called.
  std::stop_token secondSignal() const { return second_.get_token(); }
  // From now on a second signal ends a wait on secondSignal() instead of the process.
  void acceptSecondSignal();

 private:
  std::stop_source source_;
  std::stop_source second_;
  std::thread watcher_;
};

// The signal that asked for the stop (SIGINT, SIGTERM or SIGHUP), none when no signal came.
std::optional<int> stopSignal();

// The second signal, when one came after acceptSecondSignal(); else none.
std::optional<int> secondStopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string stopSignalName(int signal);

// Sleeps until `deadline` or until `stop` is requested, whichever comes first; returns whether a
// stop was requested. Wakes at the request itself, without polling.
bool sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline,
                         const std::stop_token& stop);

// Ends a run that a signal stopped: writes "sensornet-feed: stopped by SIGINT after 20 of 100
// data sets; 20 <done>" (without " of 100" when there is no count) to standard error, then ends
// the process by that same signal with its default action, so a shell or a service manager sees
// an interrupted run. `done` names what became of the data sets: "acknowledged", "written".
// REQUIRES: stopSignal() has a value.
[[noreturn]] void endByStopSignal(std::uint64_t made, std::optional<std::uint64_t> count,
                                  std::uint64_t finished, const char* done);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_STOPSIGNAL_H_
