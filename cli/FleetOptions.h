// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CLI_FLEETOPTIONS_H_
#define SENSORNET_CLI_FLEETOPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/Fleet.h"
#include "src/Program.h"
#include "src/Shard.h"
#include "templates/RecordTemplate.h"

namespace CLI {
class App;
}

// The options that say which streams a fleet makes, declared once for the program that makes
// them (sensornet-feed) and the one that proves them (sensornet-check), so that both read the same
// command line the same way: -s/--seed, --criterion, --subscriber, --clock, --period, --nodes and
// --rate, and --shard. Each reader gives the usage error of its option; the programs call them in
// their own order, so each keeps the error it names first when several options are wrong.
namespace sensornet::cli {

// The option texts as given, before they are checked.
struct FleetOptionTexts {
  std::string seed;
  std::vector<std::string> criteria;  // in order, slots 0, 1, 2
  std::string subscriber = std::string(kProgramSubscriber);
  std::string clock = "real";
  std::string period;
  std::string nodes;
  std::string rate;
  std::string shard;
  std::string templateFile;  // --template: empty when not given
};

// Adds the nine options to `app`, reading into `texts` (which must outlive the parse), with one
// help text each that holds for both programs.
void addFleetOptions(CLI::App& app, FleetOptionTexts& texts);

// Reads --template FILE: the template document of `path` parsed into `record`; otherwise the
// error text "--template: FILE: line L, column C: `EXPR`: REASON" (without the line and column
// when the file cannot be read, without the expression when the document is not JSON), and
// `record` stays as it was.
std::optional<std::string> readTemplateOption(const std::string& path,
                                              std::optional<templates::RecordTemplate>& record);

// Reads --count, whose meaning each program gives: a whole number from 0 to 2^64 - 1.
std::optional<std::string> readCountOption(std::string_view text,
                                           std::optional<std::uint64_t>& count);

// Reads --clock: "real" or "virtual"; otherwise returns the error text.
std::optional<std::string> readClockOption(std::string_view text, fleet::Clock& clock);

// Reads --period: a whole number of milliseconds from 0 to fleet::kMaxPeriodMs.
std::optional<std::string> readPeriodOption(std::string_view text, std::uint32_t& periodMs);

// Reads --nodes: N or FIRST-LAST (parseNodeRange); `first` and `last` stay as they were on an
// error.
std::optional<std::string> readNodesOption(std::string_view text, std::uint32_t& first,
                                           std::uint32_t& last);

// Reads --rate for a fleet of `nodes` nodes: a plain decimal that gives each node a period from
// 1 us to one day (fleet::allowedPeriodUs), stored in `rate` with that period in `periodUs`.
// `periodGiven` says whether --period was given too: the two set the same pace, so that is an
// error first.
std::optional<std::string> readRateOption(std::string_view text, bool periodGiven,
                                          std::uint32_t nodes, double& rate,
                                          std::uint64_t& periodUs);

// Reads --shard K/N for the fleet `fleet` (--nodes): plain digits each, 0 <= K < N, and N at most
// the fleet's nodes, so that every part takes at least one; `shard` stays as it was on an error.
std::optional<std::string> readShardOption(std::string_view text, fleet::NodeRange fleet,
                                           fleet::Shard& shard);

// Refuses an MQTT client ID (or session name) `name` of `option` that the shard's tag ".K-of-N"
// would take beyond the 65535 bytes MQTT allows; none when it fits.
std::optional<std::string> checkShardedName(std::string_view option, std::string_view name,
                                            const fleet::Shard& shard);

}  // namespace sensornet::cli

#endif  // SENSORNET_CLI_FLEETOPTIONS_H_
