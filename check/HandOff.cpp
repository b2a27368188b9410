// SPDX-License-Identifier: MIT
#include "check/HandOff.h"

#include <utility>

namespace sensornet::check {

void HandOff::push(FleetMessage& message) {
  std::unique_lock lock(mutex_);
  const std::size_t size = message.bytes.size();
  notFull_.wait(lock, [this, size] {
    return size_ == 0 || (size_ < slots_.size() && bytes_ + size <= maxBytes_);
  });
  std::swap(slots_[(first_ + size_) % slots_.size()], message);
  ++size_;
  bytes_ += size;
  lock.unlock();
  notEmpty_.notify_one();
}

void HandOff::pop(FleetMessage& message) {
  std::unique_lock lock(mutex_);
  notEmpty_.wait(lock, [this] { return size_ > 0; });
  std::swap(slots_[first_], message);
  first_ = (first_ + 1) % slots_.size();
  --size_;
  bytes_ -= message.bytes.size();
  lock.unlock();
  notFull_.notify_one();
}

}  // namespace sensornet::check
