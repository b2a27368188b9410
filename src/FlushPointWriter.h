#ifndef SENSORNET_FLUSHPOINTWRITER_H_
#define SENSORNET_FLUSHPOINTWRITER_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

#include "DateTime.h"
#include "NumberText.h"

// Collects the bytes of one publication and hands them to the stream in one unformatted write at
// each flush point, followed by the flush itself. A text longer than the buffer goes out in more
// than one write but still in order; no byte is held back past a flush point.
class FlushPointWriter {
 public:
  explicit FlushPointWriter(std::ostream& os) : os_(os) {}
  FlushPointWriter(const FlushPointWriter&) = delete;
  FlushPointWriter& operator=(const FlushPointWriter&) = delete;
  ~FlushPointWriter() { writeOut(); }

  void text(std::string_view s) {
    if (s.size() > kCapacity - size_) {
      writeOut();
      if (s.size() > kCapacity) {
        put(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buffer_.data() + size_, s.data(), s.size());
    size_ += s.size();
  }

  // A string literal: its length is known here, so the copy compiles to a few moves instead of a
  // call, which matters for the 600 headers, labels and spacers of every report.
  template <std::size_t N>
  void literal(const char (&s)[N]) {
    constexpr std::size_t kLength = N - 1;  // without the terminating zero
    static_assert(kLength <= kCapacity);
    reserve(kLength);
    std::memcpy(buffer_.data() + size_, s, kLength);
    size_ += kLength;
  }

  void character(char c) {
    if (size_ == kCapacity) writeOut();
    buffer_[size_++] = c;
  }

  void repeat(char c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) character(c);
  }

  // General notation, six significant digits: the same text as printf's "%g".
  void number(double value) {
    reserve(kNumberRoom);
    char* const start = buffer_.data() + size_;
    size_ += static_cast<std::size_t>(writeGeneral6(start, value) - start);
  }

  void number(std::uint32_t value) {
    reserve(kNumberRoom);
    char* const start = buffer_.data() + size_;
    size_ += static_cast<std::size_t>(std::to_chars(start, start + kNumberRoom, value).ptr - start);
  }

  void stamp(const DateTime& time) {
    reserve(DateTime::kStampCapacity);
    size_ += static_cast<std::size_t>(time.writeStamp(buffer_.data() + size_) -
                                      (buffer_.data() + size_));
  }

  void timeText(const DateTime& time) {
    reserve(DateTime::kTimeTextLength);
    size_ +=
        static_cast<std::size_t>(time.writeTime(buffer_.data() + size_) - (buffer_.data() + size_));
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
  // Room for a "%.6g" text or a 32-bit number (10 digits).
  static constexpr std::size_t kNumberRoom = kGeneralNumberCapacity;
  // Larger than any stretch between two flush points of a report.
  static constexpr std::size_t kCapacity = 4096;

  void reserve(std::size_t room) {
    if (kCapacity - size_ < room) writeOut();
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
    if (!os_.good()) return;
    const auto n = static_cast<std::streamsize>(size);
    if (os_.rdbuf()->sputn(data, n) != n) os_.setstate(std::ios_base::badbit);
  }

  std::ostream& os_;
  std::array<char, kCapacity> buffer_;
  std::size_t size_ = 0;
};

#endif  // SENSORNET_FLUSHPOINTWRITER_H_
