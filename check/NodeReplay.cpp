// SPDX-License-Identifier: MIT
#include "check/NodeReplay.h"

#include "src/Generation.h"

namespace sensornet::check::internal {

// Passes next_ along so that a seq at or beyond the head starts at next_ itself. For example, with
// checkpoints kept at 128, 256 and 384 and the head at 400, seq 300 starts at 256 and seq 100
// starts at 0.
std::uint64_t NodeReplay::replayStart(std::uint64_t seq) const {
  return checkpoints_.replayStart(seq, next_);
}

std::optional<std::string> NodeReplay::whyNotReplayed(std::uint64_t seq, std::uint64_t maxSeqAhead,
                                                      std::uint64_t maxReplay) const {
  // With no generation made yet, the distance is counted from 0 rather than from a replay start.
  // With maxSeqAhead 1000, seq 1000 passes and seq 1001 is refused.
  if (next_ == 0) {
    if (seq <= maxSeqAhead) return std::nullopt;
    return "seq is more than " + std::to_string(maxSeqAhead) + " beyond the node's 0";
  }
  const std::uint64_t from = replayStart(seq);
  // A replay makes seq - from + 1 generations, because seq itself is one of them, so it passes
  // when that count is at most maxReplay. For example, from 256 with seq 300 makes 45 generations.
  // When seq is at or past the head, from is next_, and the count is the head generations still to
  // make.
  if (seq - from < maxReplay) return std::nullopt;
  return "not replayed: seq is " + std::to_string(seq - from + 1) +
         " data sets from the nearest point of replay (seq " + std::to_string(from) +
         "), more than the " + std::to_string(maxReplay) + " one message may ask for";
}

std::optional<Match> NodeReplay::generateNext(DateTime::ClockReading reading,
                                              const Criteria& criteria, Notification& data) {
  // The checkpoint is taken before this generation, so its state is the head as it stood before
  // generation next_. This is what a replay from that seq needs.
  checkpoints_.keepIfDue(next_, head_);
  data.generate(head_, reading);
  std::optional<Match> match = findMatch(criteria, data);
  // A bit is set only on a match, so a clear bit below next_ means the generation did not match.
  if (match) matched_.set(next_);
  ++next_;
  return match;
}

std::optional<Match> NodeReplay::generate(std::uint64_t seq, DateTime::ClockReading reading,
                                          const Criteria& criteria, Notification& data) {
  if (seq >= next_) {
    while (next_ < seq) generateNext(reading, criteria, data);
    return generateNext(reading, criteria, data);
  }
  // The head cannot step back, so a late seq is replayed on a copy of an older state.
  const Checkpoints::Checkpoint* checkpoint = checkpoints_.atOrBelow(seq);
  // A copy, so that the checkpoint stays where it is for the next late record.
  Mt19937 engine = checkpoint != nullptr ? checkpoint->state : Mt19937(seed_);
  // The loop makes seq - start + 1 generations, and the last one leaves data set seq in `data`.
  // From checkpoint 256, seq 300 takes 45. No matched_ bit is set, because this seq was recorded
  // when the head passed it.
  for (std::uint64_t at = checkpoint != nullptr ? checkpoint->seq : 0; at <= seq; ++at)
    data.generate(engine, reading);
  return findMatch(criteria, data);
}

bool NodeReplay::advance(std::uint64_t end, const Criteria& criteria, Notification& data,
                         const std::stop_token& cut) {
  while (next_ < end) {
    // The stop is looked at before each generation, so a stop leaves next_ partway. A later call
    // resumes from there.
    if (cut.stop_requested()) return false;
    // An empty clock reading is enough here, because only the matched bit of each generation is
    // kept.
    generateNext(DateTime::ClockReading{}, criteria, data);
  }
  return true;
}

}  // namespace sensornet::check::internal
