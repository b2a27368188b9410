// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_PUBLISHHANDOFF_H_
#define SENSORNET_FEED_PUBLISHHANDOFF_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "feed/DataSetQueue.h"

namespace sensornet::feed {

// The one door between the feed's thread and the publisher's event loop, and the only state both
// touch: each connection's queue of data sets (a DataSetQueue of `queueSize`, all of them within
// one QueueBudget of `budgetBytes`), whether each connection is up (a data set for one that is up
// waits for room instead of dropping the oldest), the count of drops and its lines, whether the
// run failed or is stopping, tasks for the loop, and the eventfd that wakes it. Every method is
// for any thread and takes the one short lock; none does socket I/O under it.
//
// Wake-ups: the loop is woken when the hand-off gets work while it has none (the first data set
// since the loop last took, a line, a task, the stop), not once per data set; a data set that
// finds its queue full wakes it at once, since the feed then waits for it. A take that found
// fresh data sets arms the hand-off (armed()): the loop has promised to take again one tick
// later, so the data sets of a steady feed cost no eventfd write at all; a take that finds none
// disarms it, and the next data set wakes the loop again.
class PublishHandOff {
 public:
  // REQUIRES: connections >= 1, queueSize > 0.
  PublishHandOff(std::uint32_t connections, std::size_t queueSize, std::uint64_t budgetBytes);
  PublishHandOff(const PublishHandOff&) = delete;
  PublishHandOff& operator=(const PublishHandOff&) = delete;
  ~PublishHandOff();

  // Opens the eventfd the loop watches (wakeFd()); false with errno set if it cannot.
  bool openWake();
  int wakeFd() const { return wake_; }

  // Queues data set `seq` of node `node` for `connection`, taking the bytes of `record` and
  // `match` by swapping them with the slot's (the caller gets the slot's old strings back, with
  // their capacity, to render the next data set into): no copy on the way. While that connection
  // is up and its queue full, waits until it has room, the run fails (fail()), or `stop` is
  // requested (the data set then drops the oldest, or itself, as when the connection is down).
  // After fail() it queues nothing. A drop says so in a line (at most once a second), which the
  // loop writes.
  void push(std::uint32_t connection, std::uint32_t node, std::uint64_t seq, std::string& record,
            std::string& match, const std::stop_token& stop);

  // The loop's side. Runs `take` under the lock with the queue of each connection that got data
  // sets since the last call (the list is then empty), and `more` with the queue of each
  // connection of `alsoLook` (connections whose window opened), then the tasks posted, and moves
  // the lines waiting to be written into `lines` (after `own`, the loop's lines of the round,
  // which keep their order). Releases a push() waiting for room. `take` and `more` must only
  // hand messages to clients: no socket I/O.
  // Returns the pushes so far (pushes()) as of this take.
  std::uint64_t take(const std::function<void(std::uint32_t, DataSetQueue&)>& visit,
                     const std::vector<std::uint32_t>& alsoLook, std::vector<std::string>& own,
                     std::vector<std::string>& lines);
  // Whether anything waits for take(): fresh data sets, lines, tasks; and whether any of it must
  // not wait for the loop's next tick: a line, a task, a push waiting for room.
  bool pending() const;
  bool urgent() const;
  // Whether the last take() found fresh data sets: until the next take() a data set wakes
  // nobody, and the loop must take again within its tick.
  bool armed() const;

  // Runs `task` in the loop's next round (take() runs it) and wakes the loop.
  void post(std::function<void()> task);

  // Whether connection `connection` is up, as the loop sets it; a push for one that is up waits
  // for room.
  void setUp(std::uint32_t connection, bool up);
  // The run failed: every push() returns at once, waiting ones too, and queues nothing more.
  void fail();
  bool failed() const;

  // Wakes the loop (the eventfd), for the stop and for anything else it must see at once.
  void wake() const;
  // For the loop after a wake-up: empties the eventfd.
  void drainWake() const;

  // The data sets queued now and dropped so far over all connections; the messages of the
  // queues not yet handed over (a scan: for the end of the drain).
  std::uint64_t queued() const;
  std::uint64_t dropped() const;
  std::uint64_t pendingMessages() const;
  // The push() calls that got past their wait so far, dropped data sets included.
  std::uint64_t pushes() const;

  // A line about the drops so far for connection `connection`, at a reconnection of it (the count
  // of the outage), if any were dropped since the last line. For the loop, within its round.
  void reportDropsAtReconnection(std::uint32_t connection, std::vector<std::string>& lines);

 private:
  struct Slot {
    explicit Slot(std::size_t queueSize, QueueBudget* budget) : queue(queueSize, budget) {}
    DataSetQueue queue;
    bool up = false;
    bool fresh = false;  // listed in fresh_
  };
  // A line about the drops so far, for `connection`. REQUIRES: mutex_ held.
  std::string dropLine(std::uint32_t connection);
  void wakeLocked(bool urgent = false);  // REQUIRES: mutex_ held.

  const std::uint32_t connections_;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  QueueBudget budget_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::uint32_t> fresh_;  // connections with data sets since the last take()
  std::vector<std::string> lines_;
  std::vector<std::function<void()>> tasks_;
  bool woken_ = false;   // the eventfd was written since the last take()
  bool armed_ = false;   // see armed()
  bool urgent_ = false;  // see urgent()
  bool failed_ = false;
  std::uint64_t queued_ = 0;
  std::uint64_t pushes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t reportedDrops_ = 0;  // the count the last line about drops gave
  std::chrono::steady_clock::time_point nextDropLine_;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_PUBLISHHANDOFF_H_
