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

// The bytes of queued data sets (record and match object) that the queues of a process may hold
// together, and the bytes they hold now. Not synchronised: the queues' owner holds its own lock.
struct QueueBudget {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// A first-in first-out queue of at most `capacity` data sets, and, with a budget, of at most what
// the budget has left. Pushing onto a full queue (or past the budget) drops the oldest data set
// none of whose messages the client holds yet: a data set half handed over (its record given to
// the client, its match object not) stays at the front, so that its match object follows the
// record the client already has, and the next oldest is dropped instead. When nothing can be
// dropped (room for one data set only and that one half handed over, or the budget spent by
// other queues), the new data set is the one dropped. Either way `dropped` counts only data sets
// of which nothing was handed over.
// The slots are made as the queue first needs them. The slot of a queue that empties keeps its
// strings' capacity and takes the next data set, so a queue that is emptied as fast as it is
// filled allocates nothing once it has held the largest data set; the other slots give their
// strings' memory back when they are popped, so an idle queue holds one data set's memory.
// Not synchronised: the owner holds its own lock.
class DataSetQueue {
 public:
  // REQUIRES: capacity > 0; `budget` (may be null: no budget) outlives the queue.
  explicit DataSetQueue(std::size_t capacity, QueueBudget* budget = nullptr)
      : capacity_(capacity), budget_(budget) {
    assert(capacity > 0);
  }
  DataSetQueue(const DataSetQueue&) = delete;
  DataSetQueue& operator=(const DataSetQueue&) = delete;
  // Gives the bytes of the data sets still queued back to the budget.
  ~DataSetQueue();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // The data sets dropped so far.
  std::uint64_t dropped() const { return dropped_; }

  // Copies the data set to the back; returns true if that dropped a data set (see above).
  bool push(std::uint32_t node, std::uint64_t seq, std::string_view record, std::string_view match);
  // The same without a copy: the data set takes `record` and `match` by swapping them with its
  // slot's strings, which the caller gets back (emptied by the caller before reuse), unless the
  // new data set is the one dropped, which leaves them as they are.
  bool swapIn(std::uint32_t node, std::uint64_t seq, std::string& record, std::string& match);

  // Gives the memory of the slot an emptied queue keeps back: for many queues that each take a
  // data set rarely, where an idle slot's 25 KiB is most of what a queue costs. REQUIRES: empty().
  void releaseIdle();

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
  // Drops the oldest data set of which nothing was handed over; false if there is none.
  bool dropOldest();
  // Makes room for a data set of `need` bytes and returns its slot at the back, its strings still
  // the old ones, or null if the new data set is the one dropped; `dropped` tells whether any was.
  QueuedDataSet* place(std::uint32_t node, std::uint64_t seq, std::uint64_t need, bool& dropped);
  // place(), then `fill` gives the slot its strings; returns whether a data set was dropped.
  template <typename Fill>
  bool put(std::uint32_t node, std::uint64_t seq, std::uint64_t need, const Fill& fill) {
    bool dropped = false;
    QueuedDataSet* slot = place(node, seq, need, dropped);
    if (slot != nullptr) fill(*slot);
    return dropped;
  }
  static std::uint64_t bytesOf(const QueuedDataSet& d) { return d.record.size() + d.match.size(); }

  std::size_t capacity_;
  QueueBudget* budget_;
  std::vector<QueuedDataSet> slots_;  // a ring of slots_.size() <= capacity_ slots from head_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_DATASETQUEUE_H_
