// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TEXTBUFFER_H_
#define SENSORNET_TEXTBUFFER_H_

#include <streambuf>
#include <string>
#include <string_view>

namespace sensornet {

// A stream buffer that appends every byte written to it to one string, which keeps its capacity
// across clear(): once it has held the largest text, rendering into it allocates nothing. Flushes
// do nothing. For rendering a whole publication or record in memory and writing it out in one
// piece, or comparing it with what was read.
class TextBuffer : public std::streambuf {
 public:
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  void clear() { text_.clear(); }
  void reserve(std::size_t n) { text_.reserve(n); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      text_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string text_;
};

}  // namespace sensornet

#endif  // SENSORNET_TEXTBUFFER_H_
