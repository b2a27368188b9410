// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDOUTPUT_H_
#define SENSORNET_FEED_FEEDOUTPUT_H_

#include <cstdint>
#include <optional>

#include "Matching.h"
#include "Notification.h"

namespace sensornet::feed {

// Where the feed's data sets go: standard output in one of its formats (FormattedOutput), or
// another transport. The feed loop calls start() once, then dataSet() once per data set in order
// of `seq` (0, 1, 2, ...), all from one thread. An output that meets a permanent failure ends the
// process with its reason (e.g. exitOnOutputError), so the loop has no error to look at.
//
// Writing through the library's writers (writeReport, appendJsonRecord, appendCsvRows) into a
// buffer the output owns keeps the steady state free of allocations, which the feed promises.
class FeedOutput {
 public:
  virtual ~FeedOutput() = default;

  // Before the first data set, e.g. a header; even when no data set follows.
  virtual void start() {}

  // Data set `seq`, generated into `data`; `match` is findMatch(options.criteria, data), the
  // match the publication line of the text form shows. `data` and `match` are valid only during
  // the call: the next generation overwrites the record in place.
  virtual void dataSet(std::uint64_t seq, const Notification& data,
                       const std::optional<Match>& match) = 0;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDOUTPUT_H_
