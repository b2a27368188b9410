// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_DATASETQUEUE_H_
#define SENSORNET_FEED_DATASETQUEUE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sensornet::feed {

// The messages of one data set, waiting to be published: its record, and its match object when
// the data set matches. `handedOver` counts the messages already given to the client (0, or 1
// when the connection broke between the two).
struct QueuedDataSet {
  std::uint32_t node = 1;  // the record goes to "<prefix>/N<node>/data"
  std::uint64_t seq = 0;
  std::string record;
  std::string match;  // empty: the data set does not match
  int handedOver = 0;

  int messages() const { return match.empty() ? 1 : 2; }
};

// A first-in first-out queue of at most `capacity` data sets. Pushing onto a full queue drops
// the oldest data set none of whose messages the client holds yet: a data set half handed over
// (its record given to the client, its match object not) stays at the front, so that its match
// object follows the record the client already has, and the next oldest is dropped instead. With
// room for one data set only, and that one half handed over, the new data set is the one dropped.
// Either way `dropped` counts only data sets of which nothing was handed over.
// The slots and their strings are made once and keep their capacity, so once every slot has held
// the largest data set, pushing allocates nothing.
// Not synchronised: the owner holds its own lock.
class DataSetQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit DataSetQueue(std::size_t capacity) : slots_(capacity) { assert(capacity > 0); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  // The data sets dropped so far.
  std::uint64_t dropped() const { return dropped_; }

  // Copies the data set to the back; returns true if that dropped a data set (see above).
  bool push(std::uint32_t node, std::uint64_t seq, std::string_view record, std::string_view match);

  // REQUIRES: !empty().
  QueuedDataSet& front() {
    assert(!empty());
    return slots_[head_];
  }
  // REQUIRES: !empty().
  void pop();

  // The messages in the queue not yet handed over.
  std::uint64_t pendingMessages() const;

 private:
  std::vector<QueuedDataSet> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_DATASETQUEUE_H_
