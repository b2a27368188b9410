/*
 * Gives tests an output stream that discards everything written to it: NullStream points its base
 * ostream at its own CountingBuffer, whose public counters the test reads afterwards.
 */
#ifndef SENSORNET_TESTS_NULLSTREAM_H_
#define SENSORNET_TESTS_NULLSTREAM_H_

#include <cstddef>
#include <ostream>
#include <streambuf>

// A stream buffer that drops every byte but counts bytes, writes and flushes.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t bytes = 0;
  std::size_t writes = 0;
  std::size_t syncs = 0;

 protected:
  // Each bulk write counts as one write, whatever its length, while overflow adds one byte and one
  // write.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    ++writes;
    return n;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    ++writes;
    return traits_type::not_eof(c);
  }
  int sync() override {
    ++syncs;
    return 0;
  }
};

class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(&buffer) {}
  CountingBuffer buffer;
};

#endif  // SENSORNET_TESTS_NULLSTREAM_H_
