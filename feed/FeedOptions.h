// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDOPTIONS_H_
#define SENSORNET_FEED_FEEDOPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "Csv.h"
#include "Matching.h"
#include "MqttSettings.h"
#include "Program.h"

namespace sensornet::feed {

enum class Format { kText, kJsonLines, kCsv };
enum class Clock { kReal, kVirtual };

// The longest --period: one day, in milliseconds.
inline constexpr std::uint32_t kMaxPeriodMs = 86400000;

// What the command line asks for; every member starts at its default. A new option is a member
// here and a few lines in parseCommandLine.
struct FeedOptions {
  std::optional<std::uint32_t> seed;   // none: the calendar time in whole seconds (clockSeed)
  std::optional<std::uint64_t> count;  // none: no end
  std::uint32_t periodMs = 1000;       // 0: no pause
  Clock clock = Clock::kReal;
  Format format = Format::kText;
  CsvLineEnd csvLineEnd = CsvLineEnd::kLf;  // --crlf: CR LF, only with --format csv
  // Slots 0, 1, 2. Slots a command line leaves out hold "xxxx", the criterion of an empty
  // subscription; with no --criterion at all, the three of `sensornet`.
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  MqttSettings mqtt;  // --mqtt and its options; not enabled(): standard output
};

// The outcome of reading a command line.
struct CommandLine {
  enum class Action {
    kRun,         // run with `options`
    kPrint,       // --help or --version: write `text` to standard output, exit 0
    kUsageError,  // write `text` to standard error, exit 2
  };
  Action action = Action::kRun;
  FeedOptions options;
  // For kPrint the help or version text; for kUsageError two lines,
  // "sensornet-feed: error: <what, naming the option and the value>" and "try --help". Each line
  // ends in a newline.
  std::string text;
};

// Reads `argv[1]` to `argv[argc - 1]`. Numbers are plain decimal digits (no sign, exponent,
// blanks or trailing text) in their range; --criterion (at most three) and --subscriber must be
// valid UTF-8; --format and --clock take one of their names.
// REQUIRES: argc >= 1, argv[0] to argv[argc - 1] point to strings.
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDOPTIONS_H_
