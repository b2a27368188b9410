// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FORMATTEDOUTPUT_H_
#define SENSORNET_FEED_FORMATTEDOUTPUT_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "feed/FeedOptions.h"
#include "feed/FeedOutput.h"
#include "src/Csv.h"
#include "src/Matching.h"
#include "src/Notification.h"
#include "src/TextBuffer.h"

namespace sensornet::feed {

// The feed's output on a file descriptor (standard output in the program), in one of its three
// formats:
//   - text: the report and the publication line exactly as `sensornet` prints them
//     (writeReport, writePublicationLine);
//   - JSON Lines: appendJsonRecord and a newline;
//   - CSV: the header at start(), then appendCsvRows;
//   - a --template record (templateRecord): the rendered record and a newline, whatever the
//     format (the options allow only JSON Lines with a template).
// Each data set is rendered into a buffer this object keeps and goes out in one writeAll, so
// the steady state allocates nothing and a reader never sees part of a data set unless the
// output fails. A permanent write failure ends the process through exitOnOutputError with
// "sensornet-feed: error: " (status 1); a closed pipe ends it by SIGPIPE.
class FormattedOutput : public FeedOutput {
 public:
  // `criteria` and `subscriber` are those of the matching; each JSON record carries the node,
  // seed and seq of its DataSetId. `csvLineEnd` ends the CSV lines (the other formats ignore it).
  FormattedOutput(int fd, Format format, std::string subscriber, Criteria criteria,
                  CsvLineEnd csvLineEnd);

  void start() override;
  void dataSet(const DataSetId& id, const Notification& data,
               const std::optional<Match>& match) override;
  void templateRecord(const DataSetId& id, std::string& record) override;

 private:
  // After the first text data set: room for the longest report and line there can be.
  void reserveText();
  void writeOut(const char* data, std::size_t size) const;

  int fd_;
  Format format_;
  std::string subscriber_;
  Criteria criteria_;
  CsvLineEnd csvLineEnd_;
  std::string record_;  // JSON Lines and CSV; keeps its capacity
  std::string node_;    // "Nj", rewritten in place
  TextBuffer text_;     // the text format, through textStream_
  std::ostream textStream_;
  bool textReserved_ = false;
};

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FORMATTEDOUTPUT_H_
