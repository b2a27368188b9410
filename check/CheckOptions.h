// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CHECKOPTIONS_H_
#define SENSORNET_CHECK_CHECKOPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "CheckSettings.h"

namespace sensornet {

// The command line of sensornet-check:
//   sensornet-check [--seed N] [--format text|jsonl] [--criterion TEXT]... [--subscriber ID]
//                   [--clock real|virtual] [--period MS] [--search-back S] [FILE]
// The longest --period, as the feed's: one day, in milliseconds.
inline constexpr std::uint32_t kMaxCheckPeriodMs = 86400000;
// The longest --search-back: one day, in seconds.
inline constexpr std::uint32_t kMaxSearchBackSeconds = 86400;

struct CheckOptions {
  enum class Format { kText, kJsonLines };

  CheckSettings settings;
  Format format = Format::kText;
  std::string file;  // empty for standard input ("-" on the command line)
};

struct CheckCommandLine {
  enum class Action {
    kCheck,       // check `options`
    kPrint,       // print `text` (help or version) on standard output, exit 0
    kUsageError,  // print `text` (the reason, then "try --help") on standard error, exit 2
  };
  Action action = Action::kCheck;
  CheckOptions options;
  std::string text;
};

// Parses the arguments. Usage errors: an unknown option or a second FILE, a missing value, a seed
// that is not a whole number from 0 to 4294967295, an unknown format or clock, a period or
// search-back that is not a whole number within its bound, a fourth --criterion, a criterion or
// subscriber that is not valid UTF-8 or longer than kMaxSubscriptionText bytes. The error text is
// two lines: "sensornet-check: error: <what, naming the option and the value>" and "try --help",
// each ending in a newline.
// Criteria: those given fill slots 0, 1, 2 in order, the rest hold "xxxx"; with none given, the
// three of `sensornet`.
CheckCommandLine parseCheckCommandLine(int argc, const char* const* argv);

}  // namespace sensornet

#endif  // SENSORNET_CHECK_CHECKOPTIONS_H_
