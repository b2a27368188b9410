// SPDX-License-Identifier: MIT
#include "feed/PublishHandOff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "feed/MqttConnection.h"

namespace sensornet::feed {

PublishHandOff::PublishHandOff(std::uint32_t connections, std::size_t queueSize,
                               std::uint64_t budgetBytes)
    : connections_(connections), budget_{budgetBytes, 0} {
  slots_.reserve(connections);
  for (std::uint32_t k = 0; k < connections; ++k)
    slots_.push_back(std::make_unique<Slot>(queueSize, &budget_));
  fresh_.reserve(connections);
}

PublishHandOff::~PublishHandOff() {
  slots_.clear();  // the queues give their bytes back to the budget first
  if (wake_ >= 0) close(wake_);
}

bool PublishHandOff::openWake() {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_ >= 0;
}

void PublishHandOff::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void PublishHandOff::drainWake() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
}

void PublishHandOff::wakeLocked(bool urgent) {
  // One write while the loop has not looked, and one more for the first urgent thing: the loop
  // may be waiting for its tick, which an urgent thing must not.
  if (urgent && !urgent_) {
    urgent_ = true;
    wake();
    woken_ = true;
    return;
  }
  if (woken_ || armed_) return;
  woken_ = true;
  wake();
}

std::string PublishHandOff::dropLine(std::uint32_t connection) {
  const Slot& s = *slots_[connection];
  reportedDrops_ = dropped_;
  nextDropLine_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const std::string capacity = std::to_string(s.queue.capacity());
  return connections_ == 1
             ? "the queue of " + capacity + " data sets is full; dropped " +
                   std::to_string(dropped_) + " data sets so far"
             : "the queue of " + connectionName(connection, connections_) + " (" + capacity +
                   " data sets, 256 MiB over all connections) is full; dropped " +
                   std::to_string(dropped_) + " data sets so far";
}

void PublishHandOff::push(std::uint32_t connection, std::uint32_t node, std::uint64_t seq,
                          std::string& record, std::string& match, const std::stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& s = *slots_[connection];
  // Up but its queue full: wait for the broker rather than drop. A broker that stops answering
  // would hold this wait for good, so a stop ends it too; the data set then waits in the queue
  // for the drain.
  if (s.up && s.queue.size() >= s.queue.capacity() && !failed_) {
    wakeLocked(/*urgent=*/true);
    room_.wait(lock, stop, [&] { return failed_ || !s.up || s.queue.size() < s.queue.capacity(); });
  }
  if (failed_) return;
  ++pushes_;
  const std::size_t size = s.queue.size();
  const std::uint64_t drops = s.queue.dropped();
  const bool dropped = s.queue.swapIn(node, seq, record, match);
  queued_ = queued_ + s.queue.size() - size;
  dropped_ += s.queue.dropped() - drops;
  // At most one line a second: an outage at a short period drops many data sets a second.
  const bool line = dropped && std::chrono::steady_clock::now() >= nextDropLine_;
  if (line) lines_.push_back(dropLine(connection));
  if (!s.fresh) {
    s.fresh = true;
    fresh_.push_back(connection);
  }
  wakeLocked(line);
}

std::uint64_t PublishHandOff::take(const std::function<void(std::uint32_t, DataSetQueue&)>& visit,
                                   const std::vector<std::uint32_t>& alsoLook,
                                   std::vector<std::string>& own, std::vector<std::string>& lines) {
  std::vector<std::function<void()>> tasks;
  std::uint64_t pushes = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto look = [&](std::uint32_t k) {
      DataSetQueue& q = slots_[k]->queue;
      if (q.empty()) return;
      const std::size_t size = q.size();
      visit(k, q);
      queued_ -= size - q.size();
    };
    armed_ = !fresh_.empty();
    for (const std::uint32_t k : fresh_) {
      slots_[k]->fresh = false;
      look(k);
    }
    fresh_.clear();
    for (const std::uint32_t k : alsoLook) look(k);
    woken_ = false;
    urgent_ = false;
    tasks.swap(tasks_);
    pushes = pushes_;
    // The loop's lines first: the loss or reconnection a drop line counts happened before it.
    for (std::string& line : own) lines.push_back(std::move(line));
    own.clear();
    for (std::string& line : lines_) lines.push_back(std::move(line));
    lines_.clear();
  }
  room_.notify_all();
  for (const auto& task : tasks) task();
  return pushes;
}

bool PublishHandOff::pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !fresh_.empty() || urgent_;
}

bool PublishHandOff::urgent() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return urgent_;
}

bool PublishHandOff::armed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

void PublishHandOff::post(std::function<void()> task) {
  const std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  wakeLocked(/*urgent=*/true);
}

void PublishHandOff::setUp(std::uint32_t connection, bool up) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    slots_[connection]->up = up;
  }
  if (!up) room_.notify_all();  // a waiting push drops instead
}

void PublishHandOff::fail() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  room_.notify_all();
}

bool PublishHandOff::failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::uint64_t PublishHandOff::queued() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

std::uint64_t PublishHandOff::dropped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::uint64_t PublishHandOff::pushes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

std::uint64_t PublishHandOff::pendingMessages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& s : slots_) n += s->queue.pendingMessages();
  return n;
}

void PublishHandOff::reportDropsAtReconnection(std::uint32_t connection,
                                               std::vector<std::string>& lines) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_ != reportedDrops_) lines.push_back(dropLine(connection));
}

}  // namespace sensornet::feed
