// SPDX-License-Identifier: MIT
#include "DataSetQueue.h"

#include <cassert>
#include <utility>

namespace sensornet::feed {

bool DataSetQueue::push(std::uint32_t node, std::uint64_t seq, std::string_view record,
                        std::string_view match) {
  const bool full = size_ == slots_.size();
  if (full) {
    ++dropped_;
    if (slots_[head_].handedOver > 0) {
      if (size_ == 1) return true;  // the new data set is the one dropped
      // The half-handed front takes the second slot, whose data set goes; swapping keeps both
      // slots' capacities.
      const std::size_t second = (head_ + 1) % slots_.size();
      std::swap(slots_[head_], slots_[second]);
    }
    pop();
  }
  QueuedDataSet& slot = slots_[(head_ + size_) % slots_.size()];
  slot.node = node;
  slot.seq = seq;
  slot.record.assign(record);
  slot.match.assign(match);
  slot.handedOver = 0;
  ++size_;
  return full;
}

void DataSetQueue::pop() {
  assert(!empty());
  head_ = (head_ + 1) % slots_.size();
  --size_;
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
