// SPDX-License-Identifier: MIT
#include "cli/Program.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <new>
#include <string>
#include <system_error>

#include "src/StandardOutput.h"

namespace sensornet::cli {
namespace {

// The out-of-memory line, made before the first allocation can fail: the handler may build
// nothing. Longer program names are cut; both programs' fit.
std::array<char, 96> outOfMemoryText{};
// A progress line written in place and not yet ended (writeProgressLine).
std::atomic<bool> progressLineOpen{false};
std::size_t outOfMemorySize = 0;

void exitOutOfMemory() {
  [[maybe_unused]] const int ignored = writeAll(2, outOfMemoryText.data(), outOfMemorySize);
  ::_exit(1);
}

void prepareOutOfMemory(std::string_view program) {
  constexpr std::string_view kTail = ": error: out of memory\n";
  const std::size_t head = std::min(program.size(), outOfMemoryText.size() - kTail.size());
  std::copy_n(program.data(), head, outOfMemoryText.data());
  std::copy(kTail.begin(), kTail.end(), outOfMemoryText.data() + head);
  outOfMemorySize = head + kTail.size();
}

}  // namespace

void writeDiagnostic(std::string_view program, std::string_view text) {
  std::string line;
  if (progressLineOpen.exchange(false)) line.push_back('\n');
  line += program;
  line += ": ";
  line += text;
  line += '\n';
  [[maybe_unused]] const int ignored = writeAll(2, line.data(), line.size());
}

void writeProgressLine(std::string_view line, bool inPlace) {
  std::string text;
  if (inPlace) {
    text.push_back('\r');
  } else if (progressLineOpen.exchange(false)) {
    text.push_back('\n');
  }
  text += line;
  text += inPlace ? "\x1b[K" : "\n";
  [[maybe_unused]] const int ignored = writeAll(2, text.data(), text.size());
  progressLineOpen.store(inPlace);
}

void writeStandardOutput(std::string_view program, std::string_view text) {
  // Standard output may be the same terminal: the open progress line ends first.
  if (progressLineOpen.exchange(false)) {
    [[maybe_unused]] const int ignored = writeAll(2, "\n", 1);
  }
  if (const int error = writeAll(1, text.data(), text.size()); error != 0)
    exitOnOutputError(std::string(program) + ": error: ", error);
}

int endEarly(std::string_view program, bool usageError, std::string_view text) {
  if (!usageError) {
    writeStandardOutput(program, text);
    return 0;
  }
  [[maybe_unused]] const int ignored = writeAll(2, text.data(), text.size());
  return 2;
}

int runProgram(std::string_view program, int argc, char** argv, int (*body)(int, char**)) {
  prepareOutOfMemory(program);
  std::set_new_handler(exitOutOfMemory);
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return body(argc, argv);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) exitOutOfMemory();
    // A descriptor that cannot be made, for want of open files.
    writeDiagnostic(program, std::string("error: ") + e.what());
    return 1;
  }
}

}  // namespace sensornet::cli
