// Feeds arbitrary bytes to the checker's reading of a stream, as a text capture or as JSON Lines,
// read in chunks of any size. The first byte chooses: bit 0 the format (JSON Lines when set),
// bit 1 a given seed (42) instead of one recovered from the first stamp, the other bits the chunk
// size. A crash, a sanitizer report, an unreadable verdict on bytes in memory, a difference
// without a line inside the input, or a summary of another form is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CheckResult.h"
#include "CheckSettings.h"
#include "InputReader.h"
#include "JsonLinesChecker.h"
#include "TextChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  sensornet::CheckSettings settings;
  // Few candidates per report keep an input that matches no generation fast; the search itself
  // is the same whatever its bound.
  settings.lookAhead = 2;
  if ((mode & 2U) != 0) settings.seed = 42;
  sensornet::InputReader in(input, 1 + (mode >> 2U) * 613U);
  const sensornet::CheckResult r = (mode & 1U) != 0 ? sensornet::checkJsonLines(in, settings)
                                                    : sensornet::checkText(in, settings);
  std::uint64_t lines = 1;
  for (const char c : input) lines += c == '\n' ? 1 : 0;
  switch (r.kind) {
    case sensornet::CheckResult::Kind::kOk:
      if (r.message().rfind("ok: ", 0) != 0) std::abort();
      break;
    case sensornet::CheckResult::Kind::kDifference:
      if (r.line == 0 || r.line > lines) std::abort();
      if (r.message().find('\n') != std::string_view::npos) std::abort();
      break;
    case sensornet::CheckResult::Kind::kUnreadable:
      std::abort();
  }
  return 0;
}
