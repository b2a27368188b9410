// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_REPLAYCHECKPOINTS_H_
#define SENSORNET_CHECK_REPLAYCHECKPOINTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sensornet::check::internal {

// The states a node's replay keeps of its head: the head as it stood before every Every-th
// generation, the newest Count of them, so that a record late by up to Every * Count data sets is
// replayed from the newest one at or below its seq in at most Every generations, instead of from
// the seed. `State` is what a generation draws from (an engine, or a template's state with its
// walks).
template <class State, std::uint64_t Every, std::size_t Count>
class ReplayCheckpoints {
 public:
  static_assert(Every > 0 && Count > 0);

  struct Checkpoint {
    std::uint64_t seq;
    State state;  // before generation seq
  };

  // Keeps `head`, standing before generation `next`, when a checkpoint is due there and is not
  // kept yet; the oldest goes when Count are kept.
  void keepIfDue(std::uint64_t next, const State& head) {
    if (next == 0 || next % Every != 0) return;
    if (!kept_.empty() && kept_.back().seq == next) return;
    if (kept_.size() == Count) kept_.erase(kept_.begin());
    kept_.push_back({next, head});
  }

  // The newest checkpoint at or below `seq`, or none.
  const Checkpoint* atOrBelow(std::uint64_t seq) const {
    const Checkpoint* newest = nullptr;
    for (const Checkpoint& checkpoint : kept_) {
      if (checkpoint.seq > seq) break;
      newest = &checkpoint;
    }
    return newest;
  }

  // Where a replay of `seq` starts when the head stands before generation `next`: the head when
  // seq is at or beyond it, else the newest checkpoint at or below seq, else 0 (the seed).
  std::uint64_t replayStart(std::uint64_t seq, std::uint64_t next) const {
    if (seq >= next) return next;
    const Checkpoint* checkpoint = atOrBelow(seq);
    return checkpoint != nullptr ? checkpoint->seq : 0;
  }

 private:
  std::vector<Checkpoint> kept_;  // oldest first, at most Count
};

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_REPLAYCHECKPOINTS_H_
