// SPDX-License-Identifier: MIT
#include "check/InputReader.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace sensornet::check {

namespace {

// Reads go into a buffer of twice the largest window: after the window's bytes have moved to its
// front, a read has at least kMaxWindow bytes of room, so one read(2) of a file takes about a
// megabyte and the moves cost a few kilobytes a report.
constexpr std::size_t kBufferSize = 2 * InputReader::kMaxWindow;

}  // namespace

InputReader::InputReader(int fd) : fd_(fd), chunk_(kBufferSize) { buffer_.resize(kBufferSize); }

InputReader::InputReader(std::string_view bytes, std::size_t chunk)
    : memory_(bytes), chunk_(chunk) {
  assert(chunk > 0);
}

bool InputReader::readMore() {
  if (atEnd_) return false;
  if (end_ == buffer_.size()) {
    // Grow while most of the buffer is unread (a short input never costs the whole buffer);
    // otherwise move the unread bytes to the front.
    if (buffer_.size() < kBufferSize && 2 * begin_ <= buffer_.size()) {
      buffer_.resize(std::min(kBufferSize, std::max<std::size_t>(1 << 16, 2 * buffer_.size())));
    } else if (begin_ > 0) {
      compact();
    } else {
      return false;  // a full buffer of unread bytes: peeks and lines never ask for that much
    }
  }
  const std::size_t room = std::min(chunk_, buffer_.size() - end_);
  if (fd_ < 0) {
    const std::size_t n = std::min(room, memory_.size());
    if (n == 0) {
      atEnd_ = true;
      return false;
    }
    std::memcpy(buffer_.data() + end_, memory_.data(), n);
    memory_.remove_prefix(n);
    end_ += n;
    return true;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, room);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    atEnd_ = true;
    return false;
  }
}

void InputReader::compact() {
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

std::string_view InputReader::peek(std::size_t n) {
  assert(n <= kMaxWindow);
  // A window that would run past the buffer: move what is left to the front first.
  if (end_ - begin_ < n && begin_ + n > buffer_.size() && begin_ > 0) compact();
  while (end_ - begin_ < n && readMore()) {
  }
  return {buffer_.data() + begin_, std::min(n, end_ - begin_)};
}

void InputReader::consume(std::size_t n, std::uint64_t newlines) {
  assert(n <= end_ - begin_);
  begin_ += n;
  offset_ += n;
  line_ += newlines;
}

InputReader::Line InputReader::nextLine() {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view have(buffer_.data() + begin_, end_ - begin_);
    const std::size_t limit = std::min(have.size(), kMaxLine + 1);
    if (const void* nl = std::memchr(have.data() + scanned, '\n', limit - scanned)) {
      const std::size_t length = static_cast<const char*>(nl) - have.data() + 1;
      const std::string_view text = have.substr(0, length);
      consume(length, 1);
      return {LineStatus::kLine, text};
    }
    scanned = limit;
    if (limit == kMaxLine + 1) return {LineStatus::kTooLong, {}};
    if (!readMore()) {
      const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
      if (rest.empty()) return {LineStatus::kEnd, {}};
      consume(rest.size(), 0);
      return {LineStatus::kLine, rest};
    }
  }
}

}  // namespace sensornet::check
