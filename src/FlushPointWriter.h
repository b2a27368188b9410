// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FLUSHPOINTWRITER_H_
#define SENSORNET_FLUSHPOINTWRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

#include "src/DateTime.h"
#include "src/NumberText.h"

namespace sensornet {

// Collects the bytes of one publication and hands them to the stream in one unformatted write at
// each flush point, followed by the flush itself. A text longer than the buffer goes out in more
// than one write but still in order; no byte is held back past a flush point.
//
// Writes go straight to the stream buffer. A buffer that takes only part of a write is handed
// the rest until it takes nothing; then, or when a flush fails, the stream's badbit is set and
// nothing more is written to it.
class FlushPointWriter {
 public:
  explicit FlushPointWriter(std::ostream& os) : os_(os) {}
  FlushPointWriter(const FlushPointWriter&) = delete;
  FlushPointWriter& operator=(const FlushPointWriter&) = delete;
  ~FlushPointWriter() { writeOut(); }

  void text(std::string_view s) {
    if (s.size() > kCapacity) {  // longer than the whole buffer: straight through
      writeOut();
      put(s.data(), s.size());
      return;
    }
    append(s.size(), [s](char* out) { return copy(out, s.data(), s.size()); });
  }

  // A string literal: its length is known here, so the copy compiles to a few moves instead of a
  // call, which matters for the 600 headers, labels and spacers of every report.
  template <std::size_t N>
  void literal(const char (&s)[N]) {
    constexpr std::size_t kLength = N - 1;  // without the terminating zero
    static_assert(kLength <= kCapacity);
    append(kLength, [&s](char* out) { return copy(out, s, kLength); });
  }

  void character(char c) {
    append(1, [c](char* out) {
      *out = c;
      return out + 1;
    });
  }

  void repeat(char c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) character(c);
  }

  // General notation, six significant digits: the same text as printf's "%g".
  void number(double value) {
    append(kGeneralNumberCapacity, [value](char* out) { return writeGeneral6(out, value); });
  }

  void number(std::uint32_t value) {
    append(kDecimalCapacity, [value](char* out) { return writeDecimal(out, value); });
  }

  void stamp(const DateTime& time) {
    append(DateTime::kStampCapacity, [&time](char* out) { return time.writeStamp(out); });
  }

  void timeText(const DateTime& time) {
    append(DateTime::kTimeTextLength, [&time](char* out) { return time.writeTime(out); });
  }

  // A newline, then a flush.
  void endLine() {
    character('\n');
    flush();
  }

  void flush() {
    writeOut();
    std::streambuf* const buffer = os_.rdbuf();
    if (buffer != nullptr && buffer->pubsync() == -1) os_.setstate(std::ios_base::badbit);
  }

 private:
  // Larger than any stretch between two flush points of a report.
  static constexpr std::size_t kCapacity = 4096;

  static char* copy(char* out, const char* s, std::size_t n) {
    std::memcpy(out, s, n);
    return out + n;
  }

  // The one step every piece of text goes through: make room for at most `room` bytes, let
  // `write` put them at the end of the buffer, and keep what it wrote.
  // REQUIRES: room <= kCapacity; `write` writes at most `room` bytes and returns their end.
  template <class Write>
  void append(std::size_t room, Write write) {
    if (kCapacity - size_ < room) writeOut();
    char* const start = buffer_.data() + size_;
    size_ += static_cast<std::size_t>(write(start) - start);
  }

  void writeOut() {
    if (size_ == 0) return;
    put(buffer_.data(), size_);
    size_ = 0;
  }

  // Straight to the stream buffer: the stream's formatting state has nothing to add to bytes that
  // are already text, and this is the hot path of every flush point (over 900 a report). A stream
  // already in a failed state receives nothing, as with ostream::write.
  void put(const char* data, std::size_t size) {
    while (size > 0 && os_.good()) {
      const std::streamsize n = os_.rdbuf()->sputn(data, static_cast<std::streamsize>(size));
      if (n <= 0) {
        os_.setstate(std::ios_base::badbit);
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::ostream& os_;
  std::array<char, kCapacity> buffer_;
  std::size_t size_ = 0;
};

}  // namespace sensornet

#endif  // SENSORNET_FLUSHPOINTWRITER_H_
