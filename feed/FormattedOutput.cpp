// SPDX-License-Identifier: MIT
#include "feed/FormattedOutput.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "src/Csv.h"
#include "src/Fleet.h"
#include "src/JsonLines.h"
#include "src/NumberText.h"
#include "src/Report.h"
#include "src/StandardOutput.h"

namespace sensornet::feed {

FormattedOutput::FormattedOutput(int fd, Format format, std::string subscriber, Criteria criteria,
                                 CsvLineEnd csvLineEnd)
    : fd_(fd),
      format_(format),
      subscriber_(std::move(subscriber)),
      criteria_(std::move(criteria)),
      csvLineEnd_(csvLineEnd),
      textStream_(&text_) {}

void FormattedOutput::start() {
  if (format_ == Format::kCsv) {
    const std::string_view header = csvHeader(csvLineEnd_);
    writeOut(header.data(), header.size());
  }
}

void FormattedOutput::dataSet(const DataSetId& id, const Notification& data,
                              const std::optional<Match>& match) {
  switch (format_) {
    case Format::kText: {
      text_.clear();
      writePublication(textStream_, data, subscriber_, criteria_, match);
      if (!textReserved_) reserveText();
      writeOut(text_.view().data(), text_.size());
      return;
    }
    case Format::kJsonLines:
      record_.clear();
      node_.clear();
      fleet::appendNodeName(node_, id.node);
      appendJsonRecord(record_, id.seq, id.seed, node_, data, subscriber_, criteria_, match);
      record_ += '\n';
      break;
    case Format::kCsv:
      record_.clear();
      appendCsvRows(record_, id.seq, data, csvLineEnd_);
      break;
  }
  writeOut(record_.data(), record_.size());
}

void FormattedOutput::templateRecord(const DataSetId& id, std::string& record) {
  static_cast<void>(id);  // a template that wants its node or seq says so itself
  // The newline goes into the loop's buffer, which the next record replaces anyway: one write.
  record += '\n';
  writeOut(record.data(), record.size());
}

void FormattedOutput::reserveText() {
  // Any later data set differs from this first one only in its numbers (each at most
  // kGeneralNumberCapacity long and at least one character), the day of its stamp and whether it
  // has a publication line; room for all of that at once means the buffer never grows again.
  constexpr std::size_t kNumbers = 3 * Notification::kSamples * Notification::kAxes +
                                   3 * Notification::kSamples + Notification::kFixes * 10;
  std::size_t longestCriterion = 0;
  for (const std::string& c : criteria_) longestCriterion = std::max(longestCriterion, c.size());
  const std::size_t lineRoom =
      96 + subscriber_.size() + longestCriterion + kDecimalCapacity + kGeneralNumberCapacity;
  text_.reserve(text_.size() + kNumbers * kGeneralNumberCapacity + DateTime::kStampCapacity +
                lineRoom);
  textReserved_ = true;
}

void FormattedOutput::writeOut(const char* data, std::size_t size) const {
  if (const int error = writeAll(fd_, data, size))
    exitOnOutputError("sensornet-feed: error: ", error);
}

}  // namespace sensornet::feed
