#ifndef SENSORNET_TEXTCURSOR_H_
#define SENSORNET_TEXTCURSOR_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "NumberText.h"

namespace sensornet::internal {

// Appends one record to a string through a raw position, for the record writers (JSON Lines,
// CSV). The constructor grows the string by an upper bound of the record's length, computed once
// by the caller, so no piece needs a bounds check or a capacity test of its own; the destructor
// cuts the string back to what was written. Within the string's capacity neither step allocates.
//
// REQUIRES: the pieces written between construction and destruction take at most `room` bytes,
// each number counted at its capacity (kShortestNumberCapacity, 20 for a 64-bit whole number).
class TextCursor {
 public:
  TextCursor(std::string& out, std::size_t room) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + room);
    at_ = out.data() + start;
  }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  ~TextCursor() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  // A string literal: its length is known here, so the copy compiles to a few moves.
  template <std::size_t N>
  void literal(const char (&s)[N]) {
    std::memcpy(at_, s, N - 1);
    at_ += N - 1;
  }
  void text(std::string_view s) {
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void character(char c) { *at_++ = c; }
  // The shortest text that reads back as `value`.
  void shortest(double value) { at_ = writeShortest(at_, value); }
  void whole(std::uint64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  // "-9223372036854775808" is the longest, 20 bytes as a whole number's room.
  void integer(std::int64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  // For writers that produce their own text at the position (e.g. DateTime's), which return the
  // new end.
  char* position() const { return at_; }
  void advanceTo(char* end) { at_ = end; }

 private:
  std::string& out_;
  char* at_;
};

}  // namespace sensornet::internal

#endif  // SENSORNET_TEXTCURSOR_H_
