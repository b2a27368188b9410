// SPDX-License-Identifier: MIT
#ifndef SENSORNET_STANDARDOUTPUT_H_
#define SENSORNET_STANDARDOUTPUT_H_

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>

// The one output path of every program: bytes go to a file descriptor with write(2), no stdio
// buffer between. Two rules hold for every write:
//   - a write that would block on a non-blocking descriptor (EAGAIN, EWOULDBLOCK) or that is
//     interrupted (EINTR) is no error: wait until the descriptor is writable and go on with the
//     rest of the same bytes, so nothing is lost or cut;
//   - any other failure is permanent: it is kept, and nothing more is written. A closed pipe with
//     SIGPIPE at its default ends the process by the signal before a write can fail.
namespace sensornet {

// Writes all `size` bytes of `data` to `fd` under the rules above. Returns 0, or the errno of the
// permanent failure (after which an unknown part of the bytes may have been written).
int writeAll(int fd, const char* data, std::size_t size);

// An unbuffered stream buffer on a file descriptor: every sputn is one writeAll, so one write(2)
// when the reader keeps up. After a permanent failure it takes nothing (sputn returns 0, sync -1)
// and error() names the failure.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

  // The errno of the first permanent failure; 0 while there was none.
  int error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override { return error_ == 0 ? 0 : -1; }

 private:
  int fd_;
  int error_ = 0;
};

// The stream on file descriptor 1 that the programs write their output to. Its formatting
// settings are never changed. REQUIRES: written by one thread at a time.
std::ostream& standardOutput();

// The errno of the first failed write to standardOutput(); 0 while none failed.
int standardOutputError();

// Writes "<prefix>writing standard output: <reason>" and a newline to standard error and ends
// the process with status 1 at once, without running destructors (another thread may still be
// using the objects they would destroy).
[[noreturn]] void exitOnOutputError(std::string_view prefix, int error);

}  // namespace sensornet

#endif  // SENSORNET_STANDARDOUTPUT_H_
