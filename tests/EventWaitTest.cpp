// SPDX-License-Identifier: MIT
// The publisher loop's wait for socket events: epoll_pwait2 and its fallback for kernels (and
// valgrind) without it, each waiting to the nanosecond and returning the events that came.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "feed/EventWait.h"
#include "testing/CaseName.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using WaitFunction = int (*)(int, epoll_event*, int, const timespec&);

struct WaitCase {
  const char* name;
  WaitFunction wait;
};

// An epoll descriptor watching one eventfd for reading.
class Watched {
 public:
  Watched() : epoll_(epoll_create1(EPOLL_CLOEXEC)), event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = 42;
    ok_ = epoll_ >= 0 && event_ >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &interest) == 0;
  }
  ~Watched() {
    if (epoll_ >= 0) ::close(epoll_);
    if (event_ >= 0) ::close(event_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  bool ok() const { return ok_; }
  int epoll() const { return epoll_; }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(event_, &one, sizeof one);
  }

 private:
  int epoll_;
  int event_;
  bool ok_ = false;
};

// An event's data by value: x86-64 packs epoll_event, so its 8-byte data sits at offset 4 and a
// reference to it (as EXPECT_EQ takes its arguments) would be misaligned.
std::uint64_t dataOf(const epoll_event& event) {
  const std::uint64_t data = event.data.u64;
  return data;
}

class EventWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(EventWaitTest, ReturnsWhatCameAndWaitsTheWholeTimeoutForNothing) {
  const WaitFunction wait = GetParam().wait;
  Watched watched;
  ASSERT_TRUE(watched.ok());
  epoll_event events[4] = {};

  // Nothing there: no wait at all with a zero timeout, and at least the timeout's 20.5 ms (its
  // nanoseconds count: whole milliseconds would be 20 or 21) with one.
  EXPECT_EQ(wait(watched.epoll(), events, 4, timespec{0, 0}), 0);
  const auto start = Clock::now();
  EXPECT_EQ(wait(watched.epoll(), events, 4, timespec{0, 20'500'000}), 0);
  EXPECT_GE(Clock::now() - start, 20500us);

  // An event already there comes back at once, with its data.
  watched.signal();
  ASSERT_EQ(wait(watched.epoll(), events, 4, timespec{0, 0}), 1);
  EXPECT_EQ(dataOf(events[0]), 42U);
  EXPECT_TRUE((events[0].events & EPOLLIN) != 0);

  // One that comes during the wait ends it, long before its 30 s.
  Watched later;
  ASSERT_TRUE(later.ok());
  std::thread signaller([&] {
    std::this_thread::sleep_for(10ms);
    later.signal();
  });
  const int n = wait(later.epoll(), events, 4, timespec{30, 0});
  signaller.join();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(dataOf(events[0]), 42U);
}

INSTANTIATE_TEST_SUITE_P(
    Wait, EventWaitTest,
    ::testing::Values(WaitCase{"epoll_pwait2 where there", feed::waitForEvents},
                      WaitCase{"the fallback", feed::internal::waitForEventsByPoll}),
    caseName<WaitCase>);

// Where epoll_pwait2 answers ENOSYS (here a seccomp filter in a child process makes it so, as an
// old kernel or valgrind 3.19 does), the wait still waits and still returns the event: without
// the fallback it returned at once, empty, and the publisher's loop spun without reading.
TEST(EventWaitFallbackTest, AKernelWithoutEpollPwait2GetsTheFallback) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_pwait2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
      _exit(10);
    Watched watched;
    if (!watched.ok()) _exit(11);
    epoll_event events[4] = {};
    // The filter holds: the call itself answers ENOSYS.
    timespec none{0, 0};
    if (epoll_pwait2(watched.epoll(), events, 4, &none, nullptr) != -1 || errno != ENOSYS)
      _exit(12);
    const auto start = Clock::now();
    if (feed::waitForEvents(watched.epoll(), events, 4, timespec{0, 20'500'000}) != 0) _exit(13);
    if (Clock::now() - start < 20500us) _exit(14);  // it waited
    watched.signal();
    if (feed::waitForEvents(watched.epoll(), events, 4, timespec{5, 0}) != 1) _exit(15);
    if (events[0].data.u64 != 42U) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 10: no filter here; 12: the filter did not hold; 13 and 14: it did not wait; 15 and 16: the
  // event did not come back.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sensornet::testing
