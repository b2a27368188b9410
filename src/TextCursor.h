#ifndef SENSORNET_TEXTCURSOR_H_
#define SENSORNET_TEXTCURSOR_H_

#include <cassert>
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
// Builds with assertions keep the end of the room and check every piece against it, so a room
// summed too small by hand fails the first record that outgrows it instead of writing past it.
class TextCursor {
 public:
  TextCursor(std::string& out, std::size_t room) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + room);
    at_ = out.data() + start;
#ifndef NDEBUG
    end_ = at_ + room;
#endif
  }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  ~TextCursor() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  // A string literal: its length is known here, so the copy compiles to a few moves.
  template <std::size_t N>
  void literal(const char (&s)[N]) {
    assertRoom(N - 1);
    std::memcpy(at_, s, N - 1);
    at_ += N - 1;
  }
  void text(std::string_view s) {
    assertRoom(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void character(char c) {
    assertRoom(1);
    *at_++ = c;
  }
  // The shortest text that reads back as `value`.
  void shortest(double value) {
    assertRoom(kShortestNumberCapacity);
    at_ = writeShortest(at_, value);
  }
  void whole(std::uint64_t value) {
    assertRoom(kWholeCapacity);
    at_ = std::to_chars(at_, at_ + kWholeCapacity, value).ptr;
  }
  // For writers that produce their own text at the position (e.g. DateTime's), which return the
  // new end. REQUIRES: the writer had `capacity` bytes of room at position().
  char* position(std::size_t capacity) const {
    assertRoom(capacity);
    return at_;
  }
  // REQUIRES: `end` is what the writer given position() returned.
  void advanceTo(char* end) {
    assert(end >= at_);
    at_ = end;
    assertRoom(0);
  }

 private:
  // "18446744073709551615".
  static constexpr std::size_t kWholeCapacity = 20;

  void assertRoom([[maybe_unused]] std::size_t n) const {
#ifndef NDEBUG
    assert(at_ <= end_ && n <= static_cast<std::size_t>(end_ - at_));
#endif
  }

  std::string& out_;
  char* at_;
#ifndef NDEBUG
  char* end_;  // the end of the room
#endif
};

}  // namespace sensornet::internal

#endif  // SENSORNET_TEXTCURSOR_H_
