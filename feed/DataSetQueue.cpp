// SPDX-License-Identifier: MIT
#include "feed/DataSetQueue.h"

#include <cassert>
#include <utility>

namespace sensornet::feed {

DataSetQueue::~DataSetQueue() {
  if (budget_ == nullptr) return;
  for (std::size_t i = 0; i < size_; ++i)
    budget_->used -= bytesOf(slots_[(head_ + i) % slots_.size()]);
}

bool DataSetQueue::dropOldest() {
  if (size_ == 0) return false;
  if (slots_[head_].handedOver > 0) {
    if (size_ == 1) return false;
    // The half-handed front takes the second slot, whose data set goes; swapping keeps both
    // slots' capacities.
    const std::size_t second = (head_ + 1) % slots_.size();
    std::swap(slots_[head_], slots_[second]);
  }
  ++dropped_;
  pop();
  return true;
}

QueuedDataSet* DataSetQueue::place(std::uint32_t node, std::uint64_t seq, std::uint64_t need,
                                   bool& dropped) {
  dropped = false;
  while (size_ == capacity_ || (budget_ != nullptr && budget_->used + need > budget_->limit)) {
    dropped = true;
    if (!dropOldest()) {
      ++dropped_;  // the new data set is the one dropped
      return nullptr;
    }
  }
  if (size_ == slots_.size()) {
    // A new slot at the ring's tail, which is the head's index when every slot is taken; the
    // slots from the head on move up by one.
    slots_.emplace(slots_.begin() + static_cast<std::ptrdiff_t>(head_));
    if (size_ > 0) ++head_;
  }
  QueuedDataSet& slot = slots_[(head_ + size_) % slots_.size()];
  slot.node = node;
  slot.seq = seq;
  slot.handedOver = 0;
  ++size_;
  if (budget_ != nullptr) budget_->used += need;
  return &slot;
}

bool DataSetQueue::push(std::uint32_t node, std::uint64_t seq, std::string_view record,
                        std::string_view match) {
  return put(node, seq, record.size() + match.size(), [&](QueuedDataSet& slot) {
    slot.record.assign(record);
    slot.match.assign(match);
  });
}

bool DataSetQueue::swapIn(std::uint32_t node, std::uint64_t seq, std::string& record,
                          std::string& match) {
  return put(node, seq, record.size() + match.size(), [&](QueuedDataSet& slot) {
    slot.record.swap(record);
    slot.match.swap(match);
  });
}

void DataSetQueue::pop() {
  assert(!empty());
  QueuedDataSet& slot = slots_[head_];
  if (budget_ != nullptr) budget_->used -= bytesOf(slot);
  --size_;
  if (size_ == 0) return;  // the head stays: this slot, with its capacity, takes the next one
  if (slots_.size() > 1) {
    std::string().swap(slot.record);
    std::string().swap(slot.match);
  }
  head_ = (head_ + 1) % slots_.size();
}

void DataSetQueue::releaseIdle() {
  assert(empty());
  for (QueuedDataSet& slot : slots_) {
    std::string().swap(slot.record);
    std::string().swap(slot.match);
  }
}

std::uint64_t DataSetQueue::pendingMessages() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const QueuedDataSet& d = slots_[(head_ + i) % slots_.size()];
    n += static_cast<std::uint64_t>(d.messages() - d.handedOver);
  }
  return n;
}

}  // namespace sensornet::feed
