// SPDX-License-Identifier: MIT
#include "check/HandOff.h"

#include <algorithm>
#include <utility>

namespace sensornet::check {

// True when a gathering reader should stop waiting: the end is waiting, the writer is blocked,
// half the capacity is waiting, or the waiting bytes (bytes_ less the reader's held batch) reach
// half of maxBytes_.
bool HandOff::enoughWaiting() const {
  return end_ || writerWaiting_ || waiting_ >= batchSize() ||
         2 * (bytes_ - heldBytes_) >= maxBytes_;
}

bool HandOff::gathering() const {
  const std::lock_guard lock(mutex_);
  return gathering_;
}

void HandOff::push(FleetMessage& message) {
  std::unique_lock lock(mutex_);
  const std::size_t size = message.bytes.size();
  const auto fits = [this, size] {
    // size_ counts the reader's held batch too, so a writer can wait until the next popBatch()
    // gives that batch back; an empty hand-off takes any size.
    return size_ == 0 || (size_ < slots_.size() && bytes_ + size <= maxBytes_);
  };
  if (!fits()) {
    // A gathering reader takes what is there at once rather than let the writer wait.
    writerWaiting_ = true;
    if (gathering_) notEmpty_.notify_one();
    notFull_.wait(lock, fits);
    writerWaiting_ = false;
  }
  if (message.kind == FleetMessage::Kind::kEnd) end_ = true;
  std::swap(slots_[(first_ + waiting_) % slots_.size()], message);
  ++waiting_;
  ++size_;
  bytes_ += size;
  // A gathering reader is left waiting until enough has come, so it is not woken once per message.
  const bool wake = sleeping_ || (gathering_ && enoughWaiting());
  lock.unlock();
  if (wake) notEmpty_.notify_one();
}

void HandOff::pop(FleetMessage& message) {
  std::unique_lock lock(mutex_);
  sleeping_ = true;
  notEmpty_.wait(lock, [this] { return waiting_ > 0; });
  sleeping_ = false;
  std::swap(slots_[first_], message);
  if (message.kind == FleetMessage::Kind::kEnd) end_ = false;
  first_ = (first_ + 1) % slots_.size();
  --waiting_;
  --size_;
  bytes_ -= message.bytes.size();
  lock.unlock();
  // Notifying after unlocking lets the woken writer take the mutex at once.
  notFull_.notify_one();
}

std::size_t HandOff::popBatch(std::vector<FleetMessage>& batch) {
  std::unique_lock lock(mutex_);
  // The previous batch's slots count against both bounds until now, because the reader held them.
  if (held_ > 0) {
    size_ -= held_;
    bytes_ -= heldBytes_;
    held_ = 0;
    heldBytes_ = 0;
    // Without a waiting writer this finds no one to wake and costs no system call.
    notFull_.notify_one();
  }
  if (waiting_ == 0 && gather_.count() > 0) {
    gathering_ = true;
    notEmpty_.wait_for(lock, gather_, [this] { return enoughWaiting(); });
    gathering_ = false;
  }
  if (waiting_ == 0) {
    sleeping_ = true;
    notEmpty_.wait(lock, [this] { return waiting_ > 0; });
    sleeping_ = false;
  }
  // For example, capacity 8 gives batches of up to 4.
  const std::size_t n = std::min(waiting_, batchSize());
  for (std::size_t i = 0; i < n; ++i) {
    std::swap(slots_[first_], batch[i]);
    heldBytes_ += batch[i].bytes.size();
    if (batch[i].kind == FleetMessage::Kind::kEnd) end_ = false;
    first_ = (first_ + 1) % slots_.size();
  }
  waiting_ -= n;
  // The next popBatch() subtracts these n from size_ and bytes_.
  held_ = n;
  return n;
}

}  // namespace sensornet::check
