// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_EVENTWAIT_H_
#define SENSORNET_FEED_EVENTWAIT_H_

#include <sys/epoll.h>
#include <time.h>

namespace sensornet::feed {

// Waits at most `timeout`, to the nanosecond, for the events of the epoll descriptor `epoll` and
// stores up to `max` of them in `events`: the number stored, or -1 with errno (EINTR: a signal).
// epoll_pwait2 is Linux 5.11's; where the kernel lacks it (or valgrind, whose 3.19 answers it
// with ENOSYS), every later wait is a ppoll on the epoll descriptor, as precise, and an
// epoll_wait that then takes the events without waiting. Without the fallback such a wait
// returns at once without events, and a loop built on it spins and never reads a socket.
// REQUIRES: epoll is an epoll descriptor, max > 0.
int waitForEvents(int epoll, epoll_event* events, int max, const timespec& timeout);

namespace internal {

// The fallback alone, for the tests.
int waitForEventsByPoll(int epoll, epoll_event* events, int max, const timespec& timeout);

}  // namespace internal
}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_EVENTWAIT_H_
