// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "CheckOptions.h"
#include "CheckResult.h"
#include "InputReader.h"
#include "JsonLinesChecker.h"
#include "StandardOutput.h"
#include "TextChecker.h"

namespace {

constexpr const char* kErrorPrefix = "sensornet-check: error: ";

void writeOut(int fd, const std::string& text) {
  if (const int error = sensornet::writeAll(fd, text.data(), text.size()); error != 0 && fd == 1)
    sensornet::exitOnOutputError(kErrorPrefix, error);
}

int usageError(const std::string& what) {
  writeOut(2, kErrorPrefix + what + "\n");
  return 2;
}

// Called when an allocation fails: it ends the program at once with a fixed text (building one
// could fail the same way; even throwing std::bad_alloc may find no memory for the exception).
void exitOutOfMemory() {
  constexpr std::string_view kText = "sensornet-check: error: out of memory\n";
  [[maybe_unused]] const int ignored = sensornet::writeAll(2, kText.data(), kText.size());
  ::_exit(1);
}

// Parses the options, checks the capture and prints one line: the summary (exit 0) or the first
// difference (exit 1) on standard output; a capture no seed gives, or no memory to check it, on
// standard error (exit 1); a usage error or an unreadable input on standard error (exit 2).
int check(int argc, char** argv) {
  const sensornet::CheckCommandLine command = sensornet::parseCheckCommandLine(argc, argv);
  switch (command.action) {
    case sensornet::CheckCommandLine::Action::kPrint:
      writeOut(1, command.text);
      return 0;
    case sensornet::CheckCommandLine::Action::kUsageError:
      writeOut(2, command.text);
      return 2;
    case sensornet::CheckCommandLine::Action::kCheck:
      break;
  }
  const sensornet::CheckOptions& options = command.options;
  const std::string name = options.file.empty() ? "standard input" : options.file;
  int fd = 0;
  if (!options.file.empty()) {
    fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return usageError("cannot open " + name + ": " + std::strerror(errno));
  }
  sensornet::InputReader in(fd);
  const sensornet::CheckResult result = options.format == sensornet::CheckOptions::Format::kText
                                            ? sensornet::checkText(in, options.settings)
                                            : sensornet::checkJsonLines(in, options.settings);
  if (fd != 0) ::close(fd);
  if (result.kind == sensornet::CheckResult::Kind::kUnreadable)
    return usageError("reading " + name + ": " + result.text);
  if (result.kind == sensornet::CheckResult::Kind::kUnproven) {
    usageError(result.text);
    return 1;
  }
  writeOut(1, result.message() + "\n");
  return result.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(exitOutOfMemory);
  // A file size limit then fails the write with EFBIG, which is reported, instead of killing.
  std::signal(SIGXFSZ, SIG_IGN);
  return check(argc, argv);
}
