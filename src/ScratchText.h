// SPDX-License-Identifier: MIT
#ifndef SENSORNET_SCRATCHTEXT_H_
#define SENSORNET_SCRATCHTEXT_H_

#include <cstddef>
#include <memory>

namespace sensornet {

// A buffer kept from one text to the next by a writer that writes many of about one length (the
// checker's expected records): room(n) grows it only when n passes its size, without filling
// the new bytes, so a text costs its own writes and nothing for the room around it.
class ScratchText {
 public:
  // At least `room` writable bytes; what the last text left in them is unspecified. Invalidates
  // what an earlier call returned when it grows.
  char* room(std::size_t room) {
    if (room > size_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(room);
      size_ = room;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace sensornet

#endif  // SENSORNET_SCRATCHTEXT_H_
