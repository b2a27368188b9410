// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_HANDOFF_H_
#define SENSORNET_CHECK_HANDOFF_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/Fleet.h"

namespace sensornet::check {

// A message on its way from the receiving thread of a fleet check to a worker. Its strings keep
// their capacity as messages are swapped in and out of the hand-off, so the steady state
// allocates nothing.
struct FleetMessage {
  enum class Kind : std::uint8_t { kRecord, kNotification, kEnd };
  Kind kind = Kind::kEnd;
  std::uint32_t node = 0;
  std::uint32_t fleetSeed = 0;
  std::uint32_t subscription = 0;  // the address it came through (Origin::subscription)
  std::uint64_t seq = 0;
  std::uint64_t index = 0;  // arrival order over all messages
  std::uint64_t line = 0;
  std::string topic;
  std::string bytes;
  std::chrono::system_clock::time_point arrival;
  std::int64_t second = 0;  // of the run's series (RunSeries): chosen by the receiving thread
  // A record's head as the receiving thread read it (keepHead()), so that the worker need not
  // read it again: its seed, and its time stamp's text as bytes[timeAt, timeAt + timeSize). A
  // record without it has the empty time text, which no stamp is: corrupt, never verified.
  std::uint32_t seed = 0;
  std::uint32_t timeAt = 0;
  std::uint32_t timeSize = 0;

  // Keeps the seed and time of `head`, read by fleet::readRecordHead from `text` (the record's
  // bytes, here or where they are copied from). REQUIRES: head.time lies within `text`.
  void keepHead(const fleet::Head& head, std::string_view text) {
    seed = head.seed;
    timeAt = static_cast<std::uint32_t>(head.time.data() - text.data());
    timeSize = static_cast<std::uint32_t>(head.time.size());
  }
};

// A bounded first-in first-out hand-off from one thread to another: at most `capacity` messages
// and `maxBytes` bytes of them (their `bytes`; one message always fits into an empty hand-off,
// whatever its size, so that none waits for ever). A batch taken by popBatch() counts against
// both bounds until the next popBatch(), since its reader still holds it.
//
// Waking a sleeping thread costs a few microseconds of the system's time on each side, about as
// much as a plain subscriber spends on a whole record, so a hand-off with a `gather` time wakes
// its reader once per batch: a reader that finds it empty waits up to `gather` for messages
// without being woken, unless half the capacity (or half the bytes) is waiting or the end comes;
// when that wait brings nothing it sleeps until the next message, which wakes it at once. A
// message so waits at most `gather` before its reader sees it; 0 wakes the reader for every one.
//
// Thread safety: push() from one thread, pop() or popBatch() from another; each waits while it
// must.
class HandOff {
 public:
  // REQUIRES: capacity > 0.
  HandOff(std::size_t capacity, std::size_t maxBytes,
          std::chrono::milliseconds gather = std::chrono::milliseconds(0))
      : slots_(capacity), maxBytes_(maxBytes), gather_(gather) {}

  // Swaps `message` into the hand-off, waiting while it is full; `message` gets an old slot's
  // strings.
  void push(FleetMessage& message);
  // Swaps the first message out into `message`, waiting while there is none.
  void pop(FleetMessage& message);

  // The most messages one popBatch() takes: half the capacity (at least 1), so that the writer
  // can fill the other half while the reader works through a batch.
  std::size_t batchSize() const { return slots_.size() > 1 ? slots_.size() / 2 : 1; }
  // Gives the previous batch back, then swaps the first messages (at least one, waiting as
  // described above; at most batchSize()) out into batch[0, n) and returns n. REQUIRES:
  // batch.size() >= batchSize(); the reader has finished with the previous batch.
  std::size_t popBatch(std::vector<FleetMessage>& batch);

  // Whether the reader waits in a gathering wait now: for tests, which must know that a message
  // pushed next finds it there.
  bool gathering() const;

 private:
  // Whether a gathering reader must be woken now. REQUIRES: mutex_ held.
  bool enoughWaiting() const;

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<FleetMessage> slots_;
  const std::size_t maxBytes_;
  const std::chrono::milliseconds gather_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;        // messages waiting, plus the reader's batch
  std::size_t bytes_ = 0;       // their bytes
  std::size_t waiting_ = 0;     // messages waiting (not yet in a batch)
  std::size_t held_ = 0;        // messages of the reader's batch
  std::size_t heldBytes_ = 0;   // their bytes
  bool gathering_ = false;      // the reader waits up to gather_, woken only by enoughWaiting()
  bool writerWaiting_ = false;  // the writer waits for room
  bool sleeping_ = false;       // the reader waits for the next message
  bool end_ = false;            // a kEnd message is waiting
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_HANDOFF_H_
