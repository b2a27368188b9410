// SPDX-License-Identifier: MIT
#include "src/StandardOutput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sensornet {

int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A count of 0 advances nothing, and the loop writes again.
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Wait for room without spinning; POLLERR or POLLHUP wake it too, and the next write then
      // names the failure.
      pollfd p{fd, POLLOUT, 0};
      // No timeout; an interrupted wait restarts, and any other poll failure becomes the write's
      // result.
      while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
      }
      continue;
    }
    return errno;
  }
  return 0;
}

std::streamsize DescriptorBuffer::xsputn(const char* s, std::streamsize n) {
  // Once error_ is set, nothing reaches the descriptor again, so error_ keeps the first failure.
  if (error_ != 0 || n <= 0) return 0;
  error_ = writeAll(fd_, s, static_cast<std::size_t>(n));
  // The count is 0 even after a partial write, as how much went out is unknown; the ostream then
  // sets badbit.
  return error_ == 0 ? n : 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  // End-of-file means a flush: nothing is written and success is reported.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

namespace {

DescriptorBuffer& standardOutputBuffer() {
  static DescriptorBuffer buffer(1);
  return buffer;
}

}  // namespace

std::ostream& standardOutput() {
  static std::ostream stream(&standardOutputBuffer());
  return stream;
}

int standardOutputError() { return standardOutputBuffer().error(); }

void exitOnOutputError(std::string_view prefix, int error) {
  std::string line(prefix);
  line += "writing standard output: ";
  line += std::strerror(error);
  line += '\n';
  // The result is dropped, as the process ends with status 1 either way; _Exit runs no destructors
  // or atexit handlers.
  [[maybe_unused]] const int ignored = writeAll(2, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace sensornet
