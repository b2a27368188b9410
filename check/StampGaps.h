// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_STAMPGAPS_H_
#define SENSORNET_CHECK_STAMPGAPS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "src/DateTime.h"

namespace sensornet::check {

// The stamp bounds of a node's late records under the real clock. A node's data sets are stamped
// in the order of their seqs, so a record that comes late, below the node's highest verified seq,
// must be stamped between the verified records nearest to it below and above. StampGaps keeps
// the runs of seqs that no verified record has yet, each with the stamps of the verified records
// around it: a run opens when a verified record skips seqs, and narrows or closes as late ones are
// verified. A run whose seqs came corrupt stays open, with bounds that are wider, never wrong. It
// costs nothing while nothing is lost or late; a run is about 40 bytes.
class StampGaps {
 public:
  struct Bounds {
    std::optional<DateTime::ClockReading> low;  // none: below the node's first verified record
    DateTime::ClockReading high{};
  };

  // A verified record of seq `seq`, stamped `reading`, above every verified one of its node: the
  // seqs between it and the highest before (`below`, none for the node's first verified record;
  // then the run starts at 0) open a run. REQUIRES: seq > below's seq.
  struct Verified {
    std::uint64_t seq = 0;
    DateTime::ClockReading reading{};
  };
  void opened(const std::optional<Verified>& below, std::uint64_t seq,
              DateTime::ClockReading reading);

  // The bounds of the run that holds `seq`, or none (a seq no run holds: it was verified, or lies
  // above every verified one).
  std::optional<Bounds> find(std::uint64_t seq) const;

  // A late record of `seq` (in a run: find() gave its bounds), stamped `reading`, was verified:
  // the run splits around it.
  void filled(std::uint64_t seq, DateTime::ClockReading reading);

  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    Bounds bounds;
  };
  // The run that holds `seq`, or runs_.end().
  std::vector<Run>::const_iterator runOf(std::uint64_t seq) const;

  std::vector<Run> runs_;  // ascending, disjoint
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_STAMPGAPS_H_
