// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_HANDOFF_H_
#define SENSORNET_CHECK_HANDOFF_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
};

// A bounded first-in first-out hand-off from one thread to another: at most `capacity` messages
// and `maxBytes` bytes of them (their `bytes`; one message always fits into an empty hand-off,
// whatever its size, so that none waits for ever).
//
// Thread safety: push() from one thread, pop() from another; each waits while it must.
class HandOff {
 public:
  // REQUIRES: capacity > 0.
  HandOff(std::size_t capacity, std::size_t maxBytes) : slots_(capacity), maxBytes_(maxBytes) {}

  // Swaps `message` into the hand-off, waiting while it is full; `message` gets an old slot's
  // strings.
  void push(FleetMessage& message);
  // Swaps the first message out into `message`, waiting while there is none.
  void pop(FleetMessage& message);

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<FleetMessage> slots_;
  const std::size_t maxBytes_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_HANDOFF_H_
