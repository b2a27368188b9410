// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_CHECKOPTIONS_H_
#define SENSORNET_CHECK_CHECKOPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/CheckSettings.h"
#include "check/FleetVerifier.h"
#include "check/LiveOptions.h"
#include "check/Thresholds.h"
#include "metrics/MetricsOptions.h"

namespace sensornet::check {

// The command line of sensornet-check:
//   sensornet-check [--seed N] [--format text|jsonl] [--criterion TEXT]... [--subscriber ID]
//                   [--clock real|virtual] [--period MS] [--search-back S] [FILE]
//   sensornet-check --format jsonl --keep-going [--nodes N|FIRST-LAST] [--count N]
//                   [--period MS | --rate R] [--strict] [--threads N] [--json] [--progress]
//                   [--notifications] [the options above but --search-back] [FILE]
//   sensornet-check --mqtt HOST[:PORT] --nodes N|FIRST-LAST [--duration S] [--idle-timeout S]
//                   [--session NAME] [MQTT options] [the --keep-going options but FILE]
//                   (LiveOptions.h)
//   sensornet-check --merge FILE... [--strict] [--json] [thresholds]
// Live and --keep-going also take --result FILE, and with --merge the thresholds
// --max-missing N|P%, --max-p99 MS, --max-p999 MS and --min-rate R.
// The most worker threads of --threads.
inline constexpr unsigned kMaxCheckThreads = 256;
// The longest --search-back: one day, in seconds.
inline constexpr std::uint32_t kMaxSearchBackSeconds = 86400;

struct CheckOptions {
  enum class Format { kText, kJsonLines };

  CheckSettings settings;
  Format format = Format::kText;
  std::string file;  // empty for standard input ("-" on the command line)
  // --keep-going: count what became of every data set of a fleet (FleetVerifier) instead of
  // stopping at the first difference; `fleet` holds its settings (seed, clock, subscription as
  // in `settings`, the period in microseconds from --period or --rate).
  bool keepGoing = false;
  FleetCheckSettings fleet;
  bool json = false;      // --json: the summary as one JSON object
  bool progress = false;  // --progress: progress lines even when stderr is no terminal
  LiveOptions live;       // --mqtt: subscribe at a broker instead (LiveOptions.h)
  // --result FILE (live and --keep-going): the run's result for a merge (ResultFile.h).
  std::string result;
  // --merge FILE...: one verdict from the results of a fleet's shards instead (Merge.h).
  std::vector<std::string> merge;
  Thresholds thresholds;  // --max-missing, --max-p99, --max-p999, --min-rate
  // --report FILE (live, --keep-going, --merge): the run as an HTML report (ReportOption.h).
  std::string report;
  // --metrics, --metrics-linger (with --keep-going).
  metrics::MetricsOptions metrics;
  // --progress-format jsonl: the progress lines as JSON objects (with --keep-going).
  bool progressJson = false;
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
// subscriber that is not valid UTF-8 or longer than kMaxSubscriptionText bytes; --keep-going
// without --format jsonl; --nodes, --count, --rate, --strict, --threads, --json, --progress or
// --notifications without --keep-going (the single-stream check proves one stream and stops at
// its first difference, so they have nothing to act on); --search-back with --keep-going (a
// fleet check replays from seq 0 and takes the seed from the first record); --nodes that is not
// N or FIRST-LAST within 1 to fleet::kMaxNode; --count not a whole number; --rate with --period, or
// not a plain decimal giving each node a period from 1 us to one day; --threads above
// kMaxCheckThreads; --result or a threshold without --keep-going, --mqtt or --merge, or a
// threshold value readThreshold refuses; --merge with FILE, --mqtt, --keep-going, --result or an
// option of the fleet's shape (--nodes, --count, --seed, --clock, --period, --rate, --threads,
// --notifications, --progress, --criterion, --subscriber: a result holds them). The error text is
// two lines: "sensornet-check: error: <what, naming the option and the value>" and "try --help",
// each ending in a newline.
// Criteria: those given fill slots 0, 1, 2 in order, the rest hold "xxxx"; with none given, the
// three of `sensornet`.
CheckCommandLine parseCheckCommandLine(int argc, const char* const* argv);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_CHECKOPTIONS_H_
