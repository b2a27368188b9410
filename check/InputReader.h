// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_INPUTREADER_H_
#define SENSORNET_CHECK_INPUTREADER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sensornet::check {

// An InputReader reads a byte stream it did not write (a file descriptor, or bytes in memory for
// tests and the fuzzer) in chunks into one buffer of bounded size, and hands out views of the
// bytes at its read position: a window of a requested length, or the next line. Its buffer never
// grows past twice kMaxWindow bytes (one read may fill all of it), so memory stays bounded
// whatever the input: a line longer than kMaxLine bytes is reported as soon as that many bytes
// are buffered.
//
// It keeps the 1-based number of the line at the read position and the count of bytes consumed.
// A read that fails (other than EINTR) is kept as readError(); the reader then acts as at the end.
// A view it returns stays valid until the next call of peek() or nextLine().
class InputReader {
 public:
  // The longest line held, not counting its newline: 1 MiB.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  // The largest window peek() serves: a longest line, its newline and some room.
  static constexpr std::size_t kMaxWindow = kMaxLine + 4096;

  // Reads descriptor `fd`, which the caller keeps open and closes.
  explicit InputReader(int fd);
  // Reads `bytes`, which outlive the reader, handing at most `chunk` bytes to each fill, as a
  // read(2) from a pipe might. REQUIRES: chunk > 0.
  explicit InputReader(std::string_view bytes, std::size_t chunk = 1 << 16);

  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // The bytes at the read position: at least `n` of them, or all that are left when the input
  // ends (or fails) first. Consumes nothing. REQUIRES: n <= kMaxWindow.
  std::string_view peek(std::size_t n);

  // Moves the read position `n` bytes on, `newlines` of which are newlines (the caller has
  // compared or counted them already). REQUIRES: n <= the size of the last peek or line.
  void consume(std::size_t n, std::uint64_t newlines);

  enum class LineStatus { kLine, kEnd, kTooLong };
  struct Line {
    LineStatus status;
    std::string_view text;  // with its newline; the last line of the input may have none
  };
  // Returns the next line and consumes it; kEnd (empty text) at the end of the input; kTooLong,
  // consuming nothing, when kMaxLine + 1 bytes follow the read position without a newline.
  Line nextLine();

  std::uint64_t line() const { return line_; }
  std::uint64_t offset() const { return offset_; }
  // The errno of a failed read; 0 while none failed.
  int readError() const { return error_; }

 private:
  // Reads once into the free end of the buffer; false at the end of the input or on a failure.
  bool readMore();
  // Moves the unread bytes to the front of the buffer.
  void compact();

  int fd_ = -1;
  std::string_view memory_;
  std::size_t chunk_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the read position within buffer_
  std::size_t end_ = 0;    // end of the bytes read
  bool atEnd_ = false;
  int error_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t offset_ = 0;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_INPUTREADER_H_
