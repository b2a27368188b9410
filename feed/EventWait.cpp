// SPDX-License-Identifier: MIT
#include "feed/EventWait.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

namespace sensornet::feed {

int waitForEvents(int epoll, epoll_event* events, int max, const timespec& timeout) {
  // Set once by the first wait that finds the call missing; every loop of the process then
  // takes the fallback (a kernel does not gain a system call while it runs).
  static std::atomic<bool> lacking{false};
  if (!lacking.load(std::memory_order_relaxed)) {
    const int n = epoll_pwait2(epoll, events, max, &timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    lacking.store(true, std::memory_order_relaxed);
  }
  return internal::waitForEventsByPoll(epoll, events, max, timeout);
}

namespace internal {

int waitForEventsByPoll(int epoll, epoll_event* events, int max, const timespec& timeout) {
  // An epoll descriptor reads as ready while it holds an event.
  pollfd ready = {epoll, POLLIN, 0};
  if (ppoll(&ready, 1, &timeout, nullptr) < 0) return -1;
  return epoll_wait(epoll, events, max, 0);
}

}  // namespace internal
}  // namespace sensornet::feed
