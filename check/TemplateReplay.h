// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_TEMPLATEREPLAY_H_
#define SENSORNET_CHECK_TEMPLATEREPLAY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/ReplayCheckpoints.h"
#include "templates/RecordTemplate.h"

namespace sensornet::check::internal {

// The seeded replay of one node's templated records, as NodeReplay is of its built-in data sets:
// data set i of a node is the i-th render of the template from the node's TemplateState (its
// engine and its walks), so any seq can be rendered again. The head state stands before data set
// next(); a seq at or beyond it is rendered on the head (every data set on the way too), one below
// it on a copy of the newest checkpoint at or below it, or of the start. A checkpoint is the head
// state before every kCheckpointEvery-th data set, the last kCheckpoints of them kept, so that a
// record up to kCheckpointEvery * (kCheckpoints - 1) data sets behind the head costs at most
// kCheckpointEvery renders.
//
// The draws of a data set do not depend on its instant (sine reads it, it draws only its noise),
// so the data sets on the way to a seq may be rendered at any instant: the state after them is
// the same.
//
// Memory: the head and the checkpoints (about 2.5 KB of engine each and the walks); the copies a
// replay works on are the caller's Scratch, one per thread. Used only by the worker thread that
// owns the node.
class TemplateReplay {
 public:
  static constexpr std::uint64_t kCheckpointEvery = 64;
  static constexpr std::size_t kCheckpoints = 3;

  // What a replay works on besides the node's own state: one per thread, shared by its nodes.
  struct Scratch {
    templates::TemplateState state;
    std::string record;
  };

  // The instant of data set `seq` in milliseconds since 1970 UTC.
  using InstantOf = std::function<std::int64_t(std::uint64_t seq)>;

  // REQUIRES: `recordTemplate` outlives the replay.
  TemplateReplay(const templates::RecordTemplate& recordTemplate, std::uint32_t node,
                 std::uint32_t ownSeed);

  std::uint32_t node() const { return node_; }
  std::uint64_t next() const { return next_; }

  // Where a replay of `seq` starts: the head when seq is at or beyond it, else the newest
  // checkpoint at or below seq, else 0 (the start).
  std::uint64_t replayStart(std::uint64_t seq) const;
  // Why `seq` is not replayed for one message, or none (NodeReplay::whyNotReplayed's rule).
  std::optional<std::string> whyNotReplayed(std::uint64_t seq, std::uint64_t maxSeqAhead,
                                            std::uint64_t maxReplay) const;

  // Replaces `out` by the record of data set `seq` at instant `epochMs`.
  void render(std::uint64_t seq, std::int64_t epochMs, std::string& out, Scratch& scratch);

  // The first seq from next() to `last` whose record is byte for byte `record`, rendered at the
  // instant `instantOf` gives it; the head then stands just after it. None when none is: the head
  // stays, and `expected` holds the record of next() (for showing the difference).
  // REQUIRES: last >= next().
  std::optional<std::uint64_t> findAhead(std::string_view record, std::uint64_t last,
                                         const InstantOf& instantOf, std::string& expected,
                                         Scratch& scratch);

  // The first seq from `first` up to (not including) next() whose record is `record`, replayed
  // from the newest checkpoint at or below `first`; none when none is.
  std::optional<std::uint64_t> findBehind(std::string_view record, std::uint64_t first,
                                          const InstantOf& instantOf, Scratch& scratch);

 private:
  using Checkpoints = ReplayCheckpoints<templates::TemplateState, kCheckpointEvery, kCheckpoints>;
  // Keeps a checkpoint of the head when one is due before data set next_.
  void keepCheckpoint() { checkpoints_.keepIfDue(next_, head_); }
  templates::RecordContext context(std::uint64_t seq, std::int64_t epochMs) const {
    return {node_, seq, epochMs};
  }

  const templates::RecordTemplate& template_;
  const std::uint32_t node_;
  const std::uint32_t ownSeed_;
  templates::TemplateState head_;  // before data set next_
  std::uint64_t next_ = 0;
  Checkpoints checkpoints_;
};

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_TEMPLATEREPLAY_H_
