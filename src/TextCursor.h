// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEXTCURSOR_H_
#define SENSORNET_TEXTCURSOR_H_

#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "src/NumberText.h"

namespace sensornet::internal {

// Appends one record to a string through a raw position, for the record writers (JSON Lines,
// CSV). The constructor grows the string by an upper bound of the record's length, computed once
// by the caller, so no piece needs a bounds check or a capacity test of its own; the destructor
// cuts the string back to what was written. Within the string's capacity neither step allocates.
//
// REQUIRES: the pieces written between construction and destruction take at most `room` bytes,
// each number counted at its capacity (kShortestNumberCapacity, 20 for a 64-bit whole number).
// Builds with assertions check that sum, piece by piece: every piece claims its size (a number
// its capacity, a text of its own writer what position() was told), and the claims of a record
// may not pass its room. So a room summed too small by hand fails the first record written,
// whatever its values, instead of the rare record that would write past the string.
//
// The second form writes at a raw position into a buffer of the caller's (ScratchText), for a
// reader that writes each record it expects and compares it: growing a string by the room
// zero-fills the room (30 KB for a JSON Lines record) on every record; such a buffer is grown
// once. end() is then where the text ends.
class TextCursor {
 public:
  TextCursor(std::string& out, std::size_t room) : out_(&out) {
    const std::size_t start = out.size();
    out.resize(start + room);
    at_ = out.data() + start;
#ifndef NDEBUG
    room_ = room;
#endif
  }
  // REQUIRES: `at` holds `room` bytes.
  TextCursor(char* at, [[maybe_unused]] std::size_t room) : at_(at) {
#ifndef NDEBUG
    room_ = room;
#endif
  }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  ~TextCursor() {
    if (out_ != nullptr) out_->resize(static_cast<std::size_t>(at_ - out_->data()));
  }

  // The end of what was written so far.
  char* end() const { return at_; }

  // A string literal: its length is known here, so the copy compiles to a few moves.
  template <std::size_t N>
  void literal(const char (&s)[N]) {
    claim(N - 1);
    std::memcpy(at_, s, N - 1);
    at_ += N - 1;
  }
  void text(std::string_view s) {
    claim(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void character(char c) {
    claim(1);
    *at_++ = c;
  }
  // The shortest text that reads back as `value`.
  void shortest(double value) {
    claim(kShortestNumberCapacity);
    at_ = writeShortest(at_, value);
  }
  void whole(std::uint64_t value) {
    claim(kWholeCapacity);
    at_ = std::to_chars(at_, at_ + kWholeCapacity, value).ptr;
  }
  // "-9223372036854775808" is the longest signed count: the room of a whole number.
  void integer(std::int64_t value) {
    claim(kWholeCapacity);
    at_ = std::to_chars(at_, at_ + kWholeCapacity, value).ptr;
  }
  // For writers that produce their own text at the position (e.g. DateTime's), which return the
  // new end: position(capacity) claims the writer's capacity, advanceTo takes its end.
  char* position([[maybe_unused]] std::size_t capacity) {
    claim(capacity);
#ifndef NDEBUG
    limit_ = at_ + capacity;
#endif
    return at_;
  }
  // REQUIRES: `end` is what the writer given position()'s result returned, within its capacity.
  void advanceTo(char* end) {
#ifndef NDEBUG
    assert(end >= at_ && end <= limit_);
#endif
    at_ = end;
  }

 private:
  // "18446744073709551615".
  static constexpr std::size_t kWholeCapacity = 20;

  void claim([[maybe_unused]] std::size_t n) {
#ifndef NDEBUG
    claimed_ += n;
    assert(claimed_ <= room_ && "the record's room was summed too small");
#endif
  }

  std::string* out_ = nullptr;  // the string grown and cut back, or none for a raw buffer
  char* at_;
#ifndef NDEBUG
  std::size_t room_;
  std::size_t claimed_ = 0;
  char* limit_ = nullptr;  // the end of the last position()'s capacity
#endif
};

}  // namespace sensornet::internal

#endif  // SENSORNET_TEXTCURSOR_H_
