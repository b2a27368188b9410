// SPDX-License-Identifier: MIT
#ifndef SENSORNET_REPORT_REPORTFILE_H_
#define SENSORNET_REPORT_REPORTFILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sensornet::report {

// A report file written whole or not at all: open() makes a temporary file beside `path` (so
// that a path that cannot be written fails before a run, not after it), commit() writes the
// document there, flushes it to the disk and renames it onto `path`. A reader never sees a part
// of a report; a run that ends without commit() leaves no file behind (the destructor removes the
// temporary one). Every error names the file and the reason:
// "cannot write the report out/run.html: No such file or directory".
class ReportFile {
 public:
  static std::optional<ReportFile> open(const std::string& path, std::string& error);
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&& other) noexcept;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  const std::string& path() const { return path_; }

  // REQUIRES: commit() not called yet.
  bool commit(std::string_view document, std::string& error);

 private:
  ReportFile(std::string path, std::string temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
  std::string failure(int error) const;
  void discard();  // closes and removes the temporary file, if any

  std::string path_;
  std::string temporary_;  // empty once committed or moved from
  int fd_ = -1;
};

}  // namespace sensornet::report

#endif  // SENSORNET_REPORT_REPORTFILE_H_
