// SPDX-License-Identifier: MIT
#include "check/CaptureFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "check/Diagnostic.h"

namespace sensornet::check {

int withCapture(const std::string& file,
                const std::function<int(InputReader& in, const std::string& name)>& check) {
  const std::string name = file.empty() ? "standard input" : file;
  // Descriptor 0 is standard input, used when no file is named; only a descriptor opened here is
  // closed afterwards, so standard input stays open.
  int fd = 0;
  if (!file.empty()) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open returns status 2 at once and `check` never runs.
    if (fd < 0) return captureError("cannot open " + name + ": " + std::strerror(errno));
  }
  InputReader in(fd);
  const int status = check(in, name);
  if (fd != 0) ::close(fd);
  return status;
}

int captureError(std::string_view what) {
  writeDiagnostic("error: " + std::string(what));
  return 2;
}

}  // namespace sensornet::check
