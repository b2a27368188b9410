#include "CheckResult.h"

namespace sensornet {

namespace {

std::string tailText(std::uint64_t bytes, std::uint64_t line) {
  if (bytes == 0) return "none";
  return std::to_string(bytes) + " bytes at line " + std::to_string(line);
}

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
  return 2;
}

std::string CheckResult::message() const {
  if (kind == Kind::kDifference) return "line " + std::to_string(line) + ": " + text;
  return text;
}

std::string textSummary(const TextCounts& c) {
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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t shown = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    char piece[5] = {ch, 0, 0, 0, 0};
    std::size_t size = 1;
    if (c == '\n' || c == '\r' || c == '\t' || c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : ch;
      size = 2;
    } else if (c < 0x20 || c >= 0x7f) {
      constexpr const char* kHex = "0123456789abcdef";
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = kHex[c >> 4];
      piece[3] = kHex[c & 15];
      size = 4;
    }
    if (shown + size > kShownCharacters) break;
    out.append(piece, size);
    shown += size;
  }
  out += '"';
  return out;
}

std::string differenceText(std::string_view expected, std::string_view got) {
  return "expected " + quoted(expected) + " got " + quoted(got);
}

}  // namespace sensornet
