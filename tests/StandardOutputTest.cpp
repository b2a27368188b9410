// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "src/Generation.h"
#include "src/StandardOutput.h"
#include "testing/ReportReplay.h"

namespace {

using namespace std::chrono_literals;
using sensornet::testing::publishSampleInto;

// writeAll on a non-blocking pipe whose reader is slow: the writer meets EAGAIN many times, waits
// for room and goes on, and the reader gets every byte in order.
TEST(StandardOutputTest, WriteAllWaitsOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());

  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);  // the writer fills the pipe and waits meanwhile
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(sensornet::writeAll(fds[1], data.data(), data.size()), 0);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

// A permanent failure is kept and stops all later writes; the stream sees it as badbit.
TEST(StandardOutputTest, PermanentFailureIsKept) {
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sensornet::writeAll(fd, "x", 1), ENOSPC);
  sensornet::DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  EXPECT_FALSE(publishSampleInto(buffer));
  EXPECT_EQ(buffer.error(), ENOSPC);
  out << "more";
  EXPECT_FALSE(out.good());
  close(fd);

  sensornet::DescriptorBuffer closed(-1);
  EXPECT_EQ(closed.sputn("abc", 3), 0);
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
