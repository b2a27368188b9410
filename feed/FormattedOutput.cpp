#include "FormattedOutput.h"

#include <utility>

#include "Csv.h"
#include "FlushPointWriter.h"
#include "JsonLines.h"
#include "Report.h"
#include "StandardOutput.h"

namespace sensornet::feed {

FormattedOutput::FormattedOutput(int fd, Format format, std::uint32_t seed, std::string subscriber,
                                 Criteria criteria)
    : fd_(fd),
      format_(format),
      seed_(seed),
      subscriber_(std::move(subscriber)),
      criteria_(std::move(criteria)),
      textStream_(&text_) {}

void FormattedOutput::start() {
  if (format_ == Format::kCsv) writeOut(kCsvHeader.data(), kCsvHeader.size());
}

void FormattedOutput::dataSet(std::uint64_t seq, const Notification& data,
                              const std::optional<Match>& match) {
  switch (format_) {
    case Format::kText: {
      text_.clear();
      {
        FlushPointWriter w(textStream_);
        writeReport(data, w);
        if (match) writePublicationLine(w, subscriber_, criteria_, *match);
      }  // the writer hands its last bytes over here
      writeOut(text_.view().data(), text_.size());
      return;
    }
    case Format::kJsonLines:
      record_.clear();
      appendJsonRecord(record_, seq, seed_, data, subscriber_, criteria_, match);
      record_ += '\n';
      break;
    case Format::kCsv:
      record_.clear();
      appendCsvRows(record_, seq, data);
      break;
  }
  writeOut(record_.data(), record_.size());
}

void FormattedOutput::writeOut(const char* data, std::size_t size) const {
  if (const int error = writeAll(fd_, data, size))
    exitOnOutputError("sensornet-feed: error: ", error);
}

}  // namespace sensornet::feed
