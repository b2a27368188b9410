// SPDX-License-Identifier: MIT
#include "check/CheckResult.h"

namespace sensornet::check {

namespace {

std::string tailText(std::uint64_t bytes, std::uint64_t line) {
  if (bytes == 0) return "none";
  return std::to_string(bytes) + " bytes at line " + std::to_string(line);
}

// Empty when zero, so the summary then ends at its tail text.
std::string leadingText(std::uint64_t bytes) {
  if (bytes == 0) return {};
  return ", leading bytes: " + std::to_string(bytes);
}

}  // namespace

int CheckResult::exitCode() const {
  switch (kind) {
    case Kind::kOk:
      return 0;
    case Kind::kDifference:
    case Kind::kUnproven:
      return 1;
    case Kind::kUnreadable:
      return 2;
  }
  // Reached only for a value outside the enum's four, which is then treated like an unreadable
  // input.
  return 2;
}

std::string CheckResult::message() const {
  if (kind == Kind::kDifference) return "line " + std::to_string(line) + ": " + text;
  return text;
}

std::string textSummary(const TextCounts& c) {
  // Repeated reports are not counted as generations: 42 reports with 2 repeated make 40.
  const std::uint64_t generations = c.reports - c.repeated;
  return "ok: " + std::to_string(c.reports) + " reports, " + std::to_string(generations) +
         " generations (" + std::to_string(c.firstGeneration) + "-" +
         std::to_string(c.lastGeneration) + "), " + std::to_string(c.skipped) + " skipped, " +
         std::to_string(c.repeated) + " repeated, " + std::to_string(c.publicationLines) +
         " publication lines, seed " + std::to_string(c.seed) +
         ", incomplete tail: " + tailText(c.tailBytes, c.tailLine) + leadingText(c.leadingBytes);
}

std::string recordSummary(const RecordCounts& c) {
  return "ok: " + std::to_string(c.records) + " records, seq " + std::to_string(c.firstSeq) + "-" +
         std::to_string(c.lastSeq) + ", " + std::to_string(c.matches) + " matches, seed " +
         std::to_string(c.seed) + ", incomplete tail: " + tailText(c.tailBytes, c.tailLine) +
         leadingText(c.leadingBytes);
}

std::string differenceText(std::string_view expected, std::string_view got) {
  return "expected " + quoted(expected) + " got " + quoted(got);
}

}  // namespace sensornet::check
