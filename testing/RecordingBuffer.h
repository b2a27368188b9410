// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_RECORDINGBUFFER_H_
#define SENSORNET_TESTING_RECORDINGBUFFER_H_

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace sensornet::testing {

// A stream buffer that counts the bytes, writes and flushes it is given and, unless built to
// drop them, keeps the bytes and the offset of every flush. `acceptAtMost` makes each write take
// only that many bytes (a partial write), to test that a writer hands over the rest.
class RecordingBuffer : public std::streambuf {
 public:
  enum class Keep { kBytes, kCountsOnly };
  explicit RecordingBuffer(Keep keep = Keep::kBytes, std::size_t acceptAtMost = 0)
      : keep_(keep), acceptAtMost_(acceptAtMost) {}

  std::string bytes;               // what was written, with Keep::kBytes
  std::vector<std::size_t> syncs;  // bytes written before each flush, with Keep::kBytes
  std::size_t byteCount = 0;
  std::size_t writes = 0;  // unformatted writes, in all
  std::size_t syncCount = 0;
  std::size_t writesSinceSync = 0;  // unformatted writes since the last flush
  std::size_t maxWritesPerFlush = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (acceptAtMost_ > 0) n = std::min(n, static_cast<std::streamsize>(acceptAtMost_));
    if (keep_ == Keep::kBytes) bytes.append(s, static_cast<std::size_t>(n));
    byteCount += static_cast<std::size_t>(n);
    ++writes;
    ++writesSinceSync;
    return n;
  }
  int_type overflow(int_type c) override {
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? traits_type::not_eof(c) : traits_type::eof();
  }
  int sync() override {
    if (keep_ == Keep::kBytes) syncs.push_back(byteCount);
    ++syncCount;
    maxWritesPerFlush = std::max(maxWritesPerFlush, writesSinceSync);
    writesSinceSync = 0;
    return 0;
  }

 private:
  Keep keep_;
  std::size_t acceptAtMost_;
};

// An output stream that drops every byte and counts them (for benchmarks and fuzzers).
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(&buffer) {}
  RecordingBuffer buffer{RecordingBuffer::Keep::kCountsOnly};
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_RECORDINGBUFFER_H_
