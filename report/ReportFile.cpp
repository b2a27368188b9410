// SPDX-License-Identifier: MIT
#include "report/ReportFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sensornet::report {

std::optional<ReportFile> ReportFile::open(const std::string& path, std::string& error) {
  // Beside the report, so that the rename stays within one file system; the process id keeps two
  // runs writing to one path apart, and O_EXCL a stale temporary file from being reused.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write the report " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return ReportFile(path, temporary, fd);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)) {}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, std::string());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReportFile::~ReportFile() { discard(); }

void ReportFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::string ReportFile::failure(int error) const {
  return "cannot write the report " + path_ + ": " + std::strerror(error);
}

bool ReportFile::commit(std::string_view document, std::string& error) {
  for (std::size_t done = 0; done < document.size();) {
    const ssize_t n = ::write(fd_, document.data() + done, document.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failure(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A crash after the rename must not leave an empty report in the place of the old one.
  if (::fsync(fd_) != 0) {
    error = failure(errno);
    return false;
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    error = failure(errno);
    return false;
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = failure(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace sensornet::report
