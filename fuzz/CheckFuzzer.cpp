// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the checker's reading of a stream, as a text capture or as JSON Lines,
// read in chunks of any size, under either clock. The first byte chooses: bit 0 the format (JSON
// Lines when set), bit 1 a given seed (42) instead of one recovered from the first stamp, the
// other bits the chunk size. The second byte: bit 0 the virtual clock, bits 1-2 the period (1000,
// 0, 250 or 1 ms), bits 3-7 the seconds searched back (0 to 31). A short search and a small
// budget for it keep an input that no seed gives fast; the search is the same whatever its bounds.
// A crash, a sanitizer report, an unreadable verdict on bytes in memory, a difference without a
// line inside the input, a verdict that no seed gives the capture when one was given, or a summary
// of another form is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check/CheckResult.h"
#include "check/CheckSettings.h"
#include "check/InputReader.h"
#include "check/JsonLinesChecker.h"
#include "check/TextChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t clock = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  sensornet::check::CheckSettings settings;
  // Few candidates per report keep an input that matches no generation fast; the search itself
  // is the same whatever its bound.
  settings.lookAhead = 2;
  if ((mode & 2U) != 0) settings.seed = 42;
  constexpr std::uint32_t kPeriods[] = {1000, 0, 250, 1};
  settings.clock =
      (clock & 1U) != 0 ? sensornet::fleet::Clock::kVirtual : sensornet::fleet::Clock::kReal;
  settings.periodMs = kPeriods[(clock >> 1U) & 3U];
  settings.searchBackSeconds = clock >> 3U;
  settings.searchBudget = 3000;
  sensornet::check::InputReader in(input, 1 + (mode >> 2U) * 613U);
  const sensornet::check::CheckResult r = (mode & 1U) != 0
                                              ? sensornet::check::checkJsonLines(in, settings)
                                              : sensornet::check::checkText(in, settings);
  std::uint64_t lines = 1;
  for (const char c : input) lines += c == '\n' ? 1 : 0;
  switch (r.kind) {
    case sensornet::check::CheckResult::Kind::kOk:
      if (r.message().rfind("ok: ", 0) != 0) std::abort();
      break;
    case sensornet::check::CheckResult::Kind::kDifference:
      if (r.line == 0 || r.line > lines) std::abort();
      if (r.message().find('\n') != std::string_view::npos) std::abort();
      break;
    case sensornet::check::CheckResult::Kind::kUnproven:
      if (settings.seed || (mode & 1U) != 0) std::abort();
      if (r.message().rfind("no seed within ", 0) != 0) std::abort();
      break;
    case sensornet::check::CheckResult::Kind::kUnreadable:
      std::abort();
  }
  return 0;
}
