// SPDX-License-Identifier: MIT
#include "check/TemplateReplay.h"

#include <utility>

namespace sensornet::check::internal {

// The head begins at the template's start state for the node's own seed, before data set 0, with
// no checkpoints yet.
TemplateReplay::TemplateReplay(const templates::RecordTemplate& recordTemplate, std::uint32_t node,
                               std::uint32_t ownSeed)
    : template_(recordTemplate),
      node_(node),
      ownSeed_(ownSeed),
      head_(recordTemplate.start(ownSeed)) {}

std::uint64_t TemplateReplay::replayStart(std::uint64_t seq) const {
  return checkpoints_.replayStart(seq, next_);
}

std::optional<std::string> TemplateReplay::whyNotReplayed(std::uint64_t seq,
                                                          std::uint64_t maxSeqAhead,
                                                          std::uint64_t maxReplay) const {
  // Before any data set there is no checkpoint, so a seq is accepted only when it is at most
  // maxSeqAhead.
  if (next_ == 0) {
    if (seq <= maxSeqAhead) return std::nullopt;
    return "seq is more than " + std::to_string(maxSeqAhead) + " beyond the node's 0";
  }
  const std::uint64_t from = replayStart(seq);
  // The renders needed are seq - from, and the message counts seq itself: from 128 and seq 200
  // gives 72 renders, shown as 73 data sets.
  if (seq - from < maxReplay) return std::nullopt;
  return "not replayed: seq is " + std::to_string(seq - from + 1) +
         " data sets from the nearest point of replay (seq " + std::to_string(from) +
         "), more than the " + std::to_string(maxReplay) + " one message may ask for";
}

void TemplateReplay::render(std::uint64_t seq, std::int64_t epochMs, std::string& out,
                            Scratch& scratch) {
  // At or beyond the head the head itself advances; skipped data sets go into scratch.record and
  // are dropped, and a checkpoint is kept before each, so a later late record can start from it.
  if (seq >= next_) {
    for (; next_ < seq; ++next_) {
      keepCheckpoint();
      template_.render(scratch.record, head_, context(next_, epochMs));
    }
    keepCheckpoint();
    template_.render(out, head_, context(seq, epochMs));
    ++next_;
    return;
  }
  // Below the head the head is not touched; the replay runs on the scratch state from the
  // checkpoint, or from 0 when none is at or below seq.
  const Checkpoints::Checkpoint* checkpoint = checkpoints_.atOrBelow(seq);
  // A copy, so that the checkpoint stays where it is for the next late record.
  scratch.state = checkpoint != nullptr ? checkpoint->state : template_.start(ownSeed_);
  for (std::uint64_t at = checkpoint != nullptr ? checkpoint->seq : 0; at < seq; ++at)
    template_.render(scratch.record, scratch.state, context(at, epochMs));
  template_.render(out, scratch.state, context(seq, epochMs));
}

std::optional<std::uint64_t> TemplateReplay::findAhead(std::string_view record, std::uint64_t last,
                                                       const InstantOf& instantOf,
                                                       std::string& expected, Scratch& scratch) {
  // The next data set first, on a copy of the head that becomes the head when it matches (the
  // common case costs one render and one copy of the state).
  keepCheckpoint();
  // The checkpoint is taken while the head still stands before next_, ahead of any render.
  scratch.state = head_;
  template_.render(expected, scratch.state, context(next_, instantOf(next_)));
  if (record == expected) {
    // The swap makes the advanced copy the head without copying it again; the old head is left in
    // the scratch state.
    std::swap(head_, scratch.state);
    return next_++;
  }
  // The search goes on from the scratch state already past next_, so each further seq costs one
  // render.
  for (std::uint64_t seq = next_ + 1; seq <= last; ++seq) {
    template_.render(scratch.record, scratch.state, context(seq, instantOf(seq)));
    if (record != scratch.record) continue;
    // Found beyond lost ones: the head renders its way there, keeping its checkpoints.
    render(seq, instantOf(seq), scratch.record, scratch);
    return seq;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> TemplateReplay::findBehind(std::string_view record,
                                                        std::uint64_t first,
                                                        const InstantOf& instantOf,
                                                        Scratch& scratch) {
  // Nothing below the head has been rendered, so there is nothing behind to find.
  if (first >= next_) return std::nullopt;
  const Checkpoints::Checkpoint* checkpoint = checkpoints_.atOrBelow(first);
  scratch.state = checkpoint != nullptr ? checkpoint->state : template_.start(ownSeed_);
  // The replay starts at a checkpoint at or below first, so records before first are rendered only
  // to bring the state forward and are never compared; the first match is returned.
  for (std::uint64_t at = checkpoint != nullptr ? checkpoint->seq : 0; at < next_; ++at) {
    template_.render(scratch.record, scratch.state, context(at, instantOf(at)));
    if (at >= first && record == scratch.record) return at;
  }
  return std::nullopt;
}

}  // namespace sensornet::check::internal
