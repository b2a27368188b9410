// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_NODEREPLAY_H_
#define SENSORNET_CHECK_NODEREPLAY_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "check/ReplayCheckpoints.h"
#include "check/SeqBits.h"
#include "src/DateTime.h"
#include "src/Matching.h"
#include "src/Mt19937.h"
#include "src/Notification.h"

namespace sensornet::check::internal {

// The seeded replay of one node's data sets: data set i of a node is the i-th generation drawn
// from an Mt19937 seeded with the node's seed, so any seq can be rendered again. The head
// engine stands at generation next(); a seq at or beyond it is generated on the head (every data
// set on the way is kept as matched or not), one below it is replayed on a copy from the newest
// checkpoint at or below it, or from the seed. A checkpoint is the head engine at every
// kCheckpointEvery-th generation, the last kCheckpoints of them kept, so a record up to
// kCheckpointEvery * kCheckpoints data sets late costs at most kCheckpointEvery generations.
//
// Memory: the head and the checkpoints (2,504 bytes of engine each), one bit per generation.
// Called only from the worker thread that owns the node (VerifierWorker), and from the thread
// that joined it.
class NodeReplay {
 public:
  static constexpr std::uint64_t kCheckpointEvery = 128;
  static constexpr std::size_t kCheckpoints = 3;

  explicit NodeReplay(std::uint32_t seed) : seed_(seed), head_(seed) {}

  std::uint32_t seed() const { return seed_; }
  // The generations made on the head engine: the next one it makes.
  std::uint64_t next() const { return next_; }

  // Where a replay of `seq` starts: the head when seq is at or beyond it, else the newest
  // checkpoint at or below seq, else 0 (the seed).
  std::uint64_t replayStart(std::uint64_t seq) const;

  // Why `seq` is not replayed for one message, or none: before the node's first generation it may
  // lie at most `maxSeqAhead` beyond 0 (a first record may join a fleet that runs already);
  // after it, a replay may take at most `maxReplay` data sets from replayStart(seq).
  std::optional<std::string> whyNotReplayed(std::uint64_t seq, std::uint64_t maxSeqAhead,
                                            std::uint64_t maxReplay) const;

  // Data set `seq` generated into `data`, stamped `reading`; returns its match under `criteria`.
  std::optional<Match> generate(std::uint64_t seq, DateTime::ClockReading reading,
                                const Criteria& criteria, Notification& data);

  // Generates on the head up to (not including) generation `end`, so that matched() knows them,
  // unless `cut` is requested first (looked at before each generation, about 12 us apart);
  // returns whether next() reached `end`. `data` is scratch.
  bool advance(std::uint64_t end, const Criteria& criteria, Notification& data,
               const std::stop_token& cut = {});

  // Whether generation `seq` matched the criteria it was generated under.
  // REQUIRES: seq < next().
  bool matched(std::uint64_t seq) const {
    assert(seq < next_);
    return matched_.test(seq);
  }

 private:
  using Checkpoints = ReplayCheckpoints<Mt19937, kCheckpointEvery, kCheckpoints>;
  // One generation on the head, after keeping a checkpoint when one is due.
  std::optional<Match> generateNext(DateTime::ClockReading reading, const Criteria& criteria,
                                    Notification& data);

  std::uint32_t seed_;
  Mt19937 head_;  // at generation next_
  std::uint64_t next_ = 0;
  Checkpoints checkpoints_;
  SeqBits matched_;  // of every generation below next_
};

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_NODEREPLAY_H_
