// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDOUTPUT_H_
#define SENSORNET_FEED_FEEDOUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "src/Matching.h"
#include "src/Notification.h"

namespace sensornet::feed {

// Which data set of which node of the fleet: node j ("Nj") generates from its own Mt19937
// seeded `seed` = (S + j - 1) mod 2^32, and `seq` counts its own data sets from 0.
struct DataSetId {
  std::uint32_t node = 1;
  std::uint32_t seed = 0;
  std::uint64_t seq = 0;
};

// Where the feed's data sets go: standard output in one of its formats (FormattedOutput), or
// another transport. The feed loop calls start() once, then dataSet() once per data set in the
// order of the schedule (round 0 of every node in node order, then round 1, ...), all from one
// thread; each node's `seq` runs 0, 1, 2, ... An output that meets a permanent failure either
// requests the stop the loop watches (the MQTT output, through the std::stop_source it was given:
// the loop then ends before the next data set, and the output's owner reports the failure) or,
// writing standard output, ends the process with its reason (exitOnOutputError).
//
// Writing through the library's writers (writeReport, appendJsonRecord, appendCsvRows) into a
// buffer the output owns keeps the steady state free of allocations, which the feed promises.
class FeedOutput {
 public:
  virtual ~FeedOutput() = default;

  // Before the first data set, e.g. a header; even when no data set follows.
  virtual void start() {}

  // Data set `id`, generated into `data`; `match` is findMatch(options.criteria, data), the
  // match the publication line of the text form shows. `data` and `match` are valid only during
  // the call: the next generation overwrites the record in place.
  virtual void dataSet(const DataSetId& id, const Notification& data,
                       const std::optional<Match>& match) = 0;

  // Data set `id` of a --template run: `record` is its rendered record, compact JSON without a
  // newline, in place of dataSet() (there is no matching with a template). `record` is the
  // caller's buffer, lent for the call: the output may append to it or exchange its bytes for
  // others (the MQTT queue takes them as they are), and the loop renders the next record over
  // whatever it holds then. An output made only for the built-in data set (a test's) takes none.
  virtual void templateRecord(const DataSetId& id, std::string& record) {
    static_cast<void>(id);
    static_cast<void>(record);
  }

  // For a progress line: what became of the data sets so far beyond their making, e.g.
  // "20 acknowledged, 5 in flight"; empty when there is nothing more to say.
  virtual std::string progressCounts() const { return {}; }
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDOUTPUT_H_
