// SPDX-License-Identifier: MIT
#ifndef SENSORNET_FEED_FEEDOPTIONS_H_
#define SENSORNET_FEED_FEEDOPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cli/CommandLine.h"
#include "feed/SourceAddresses.h"
#include "metrics/MetricsOptions.h"
#include "mqtt/MqttSettings.h"
#include "src/Csv.h"
#include "src/Fleet.h"
#include "src/Matching.h"
#include "src/Program.h"
#include "src/Shard.h"
#include "templates/RecordTemplate.h"

namespace sensornet::feed {

enum class Format { kText, kJsonLines, kCsv };

// What the command line asks for; every member starts at its default. A new option is a member
// here and a few lines in parseCommandLine.
struct FeedOptions {
  std::optional<std::uint32_t> seed;   // none: the calendar time in whole seconds (clockSeed)
  std::optional<std::uint64_t> count;  // none: no end
  std::uint32_t periodMs = 1000;       // 0: no pause; per node
  // --rate: data sets per second over the whole fleet, instead of periodMs (see nodePeriodUs).
  std::optional<double> rate;
  std::uint32_t firstNode = 1;  // --nodes FIRST-LAST, or 1-N; 1 <= firstNode <= lastNode
  std::uint32_t lastNode = 1;   //   <= fleet::kMaxNode
  // --shard K/N: firstNode-lastNode are part K of the fleet's nodes, whose whole range gives the
  // nodes' offsets and each node's period under --rate. None: the fleet is firstNode-lastNode.
  std::optional<fleet::Shard> shard;
  bool progress = false;  // --progress: progress lines even when stderr is no terminal
  fleet::Clock clock = fleet::Clock::kReal;
  Format format = Format::kText;
  CsvLineEnd csvLineEnd = CsvLineEnd::kLf;  // --crlf: CR LF, only with --format csv
  // Slots 0, 1, 2. Slots a command line leaves out hold "xxxx", the criterion of an empty
  // subscription; with no --criterion at all, the three of `sensornet`.
  Criteria criteria = programCriteria();
  std::string subscriber = std::string(kProgramSubscriber);
  mqtt::MqttSettings mqtt;  // --mqtt and its options; not enabled(): standard output
  // --connections: MQTT clients, 1 to the number of nodes; node j publishes over connection
  // (j - firstNode) mod connections.
  std::uint32_t connections = 1;
  double connectRate = 200;  // --connect-rate: new connections a second at the start
  // --source-address: connection k binds to sources.forConnection(k); empty: no bind.
  SourceAddresses sources;
  std::string reportPath;           // --report: the HTML report written at the end; empty: none
  metrics::MetricsOptions metrics;  // --metrics, --metrics-linger
  bool progressJson = false;        // --progress-format jsonl: progress lines as JSON objects
  bool json = false;                // --json: the summary as one JSON object
  // --template: each data set is this template's record instead of the built-in one, as JSON
  // Lines (format kJsonLines) or the MQTT payload, with no matching; none: the built-in data set.
  std::optional<templates::RecordTemplate> recordTemplate;
  std::string templatePath;  // its file as given, for the report
};

// The descriptors a run keeps besides its connections' sockets: the standard streams, epoll, the
// eventfds, a TLS certificate directory being read, and room for the libraries' own.
inline constexpr std::uint32_t kReservedDescriptors = 64;

// Raises the process's soft limit of open files (RLIMIT_NOFILE) to its hard limit, and returns
// the soft limit then in force.
std::uint64_t raiseOpenFileLimit();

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

// The number of nodes, lastNode - firstNode + 1.
inline std::uint32_t nodeCount(const FeedOptions& o) { return o.lastNode - o.firstNode + 1; }

// The whole fleet's nodes: the shard's fleet, or firstNode-lastNode without --shard.
inline fleet::NodeRange fleetRange(const FeedOptions& o) {
  return o.shard ? o.shard->fleet : fleet::NodeRange{o.firstNode, o.lastNode};
}
inline std::uint32_t fleetNodeCount(const FeedOptions& o) {
  return fleetRange(o).last - fleetRange(o).first + 1;
}

// Microseconds from one data set of a node to its next: periodMs * 1000, or with a rate
// fleetNodeCount / rate seconds rounded to the nearest microsecond. 0: no pause.
std::uint64_t nodePeriodUs(const FeedOptions& o);

// Reads `argv[1]` to `argv[argc - 1]`. Numbers are plain decimal digits (no sign, exponent,
// blanks or trailing text) in their range; --criterion (at most three) and --subscriber must be
// valid UTF-8; --format and --clock take one of their names. --nodes is N or FIRST-LAST within
// 1 to fleet::kMaxNode; several nodes take only the JSON Lines and MQTT outputs. --rate is a plain
// decimal (digits, optionally a point and digits) whose period (nodePeriodUs) lies from 1 us to
// one day, and excludes --period. --shard K/N (readShardOption) narrows firstNode-lastNode to
// part K and tags the client ID with ".K-of-N". --connections (only with --mqtt) is 1 to the number
// of nodes and, with kReservedDescriptors, within the open-file limit, which it raises to the hard
// one first (raiseOpenFileLimit); --connect-rate is a decimal above 0 and at most 1000000;
// --source-address (only with --mqtt) is a list SourceAddresses::parse takes, each address that
// a connection uses one the machine binds to (SourceAddresses::checkBindable).
// REQUIRES: argc >= 1, argv[0] to argv[argc - 1] point to strings.
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace sensornet::feed

#endif  // SENSORNET_FEED_FEEDOPTIONS_H_
