// SPDX-License-Identifier: MIT
#include "cli/FleetOptions.h"

#include <CLI/CLI.hpp>
#include <limits>

#include "cli/CommandLine.h"
#include "src/ShownText.h"

namespace sensornet::cli {

void addFleetOptions(CLI::App& app, FleetOptionTexts& texts) {
  // Every option reads plain text into `texts` and CLI11 checks nothing here; each value is
  // checked later by its read...Option function, in the programs' own wording and order.
  app.add_option("-s,--seed", texts.seed,
                 "seed of the generator (of node 1 in a fleet), 0 to 4294967295 (default: the "
                 "feed takes the calendar time in whole seconds, as sensornet; the checker "
                 "recovers it from the capture's first complete report or record)")
      ->type_name("N");
  // allow_extra_args(false) takes one value per --criterion, so each criterion repeats the option
  // and a word after the value is not taken as a second criterion.
  app.add_option("--criterion", texts.criteria,
                 "criteria slots 0, 1, 2 in order, up to three times; slots not given hold "
                 "\"xxxx\" (default: those of sensornet, \"Acceleration > 3\", \"temperature > "
                 "24\", \"Pressure > 33\")")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_option("--subscriber", texts.subscriber, "subscriber ID of the criteria (default: N3)")
      ->type_name("ID");
  app.add_option("--clock", texts.clock,
                 "data set i is stamped by the system clock (real), or at SEED*1000 + i*step ms "
                 "since 1970, step = the period or 1000 when it is 0 (virtual) (default: real)")
      ->type_name("real|virtual");
  app.add_option("--period", texts.period,
                 "milliseconds from one data set of a node to its next, 0 to 86400000, 0 = no "
                 "pause (default: 1000, as sensornet)")
      ->type_name("MS");
  app.add_option("--nodes", texts.nodes,
                 "a fleet of nodes N1 to NN, or NFIRST to NLAST, 1 to 1000000: node j generates "
                 "from seed SEED + j - 1 on its own, the nodes spread evenly over the period (the "
                 "feed: jsonl and mqtt only; the checker: with --keep-going or --mqtt) (default: "
                 "1)")
      ->type_name("N|FIRST-LAST");
  app.add_option("--rate", texts.rate,
                 "data sets per second over the whole fleet, a decimal number, instead of "
                 "--period: each node's period is nodes / rate seconds (the checker: with "
                 "--keep-going or --mqtt)")
      ->type_name("R");
  app.add_option("--shard", texts.shard,
                 "take part K of N contiguous, near equal parts of the --nodes fleet, K from 0 to "
                 "N - 1 (as Kubernetes' JOB_COMPLETION_INDEX): the nodes keep the whole fleet's "
                 "schedule and --rate, and client IDs, the session and --result files carry "
                 ".K-of-N (the checker: with --keep-going or --mqtt) (default: the whole fleet)")
      ->type_name("K/N");
  app.add_option("--template", texts.templateFile,
                 "records of the shape of this JSON document: each string value \"{{ ... }}\" "
                 "is the value its generator draws from the node's engine, the rest is copied "
                 "as it stands (see TEMPLATES in sensornet-feed(1)); no --criterion, and the "
                 "feed writes it as JSON Lines or over MQTT only (default: the built-in data "
                 "set)")
      ->type_name("FILE");
}

std::optional<std::string> readTemplateOption(const std::string& path,
                                              std::optional<templates::RecordTemplate>& record) {
  // An empty name is refused before any file is opened.
  if (path.empty()) return "--template: the file name is empty";
  templates::TemplateError error;
  auto parsed = templates::readTemplateFile(path, error);
  // The name as given, unless it holds bytes a terminal would take for commands.
  const std::string shown = shownValue(path);
  // When shownValue gives the path just wrapped in single quotes, the bare path is shown, "a.json"
  // rather than "'a.json'"; any other form of it is kept.
  const std::string name = shown == "'" + path + "'" ? path : shown;
  if (!parsed) return "--template: " + name + ": " + error.message();
  // `record` changes only on success.
  record = std::move(parsed);
  return std::nullopt;
}

std::optional<std::string> readCountOption(std::string_view text,
                                           std::optional<std::uint64_t>& count) {
  // Unlike the other readers, `count` is assigned at once, so a refused text leaves it empty
  // rather than as it was; with the whole 64-bit range allowed, only a text with a non-digit or
  // one beyond 64 bits fails.
  count = parseWholeNumber(text, std::numeric_limits<std::uint64_t>::max());
  if (!count)
    return "--count: " + shownValue(text) + " is not a whole number from 0 to " +
           std::to_string(std::numeric_limits<std::uint64_t>::max());
  return std::nullopt;
}

std::optional<std::string> readClockOption(std::string_view text, fleet::Clock& clock) {
  // Matched exactly: "Real" or " real" is refused, and `clock` keeps its value.
  if (text == "real") {
    clock = fleet::Clock::kReal;
  } else if (text == "virtual") {
    clock = fleet::Clock::kVirtual;
  } else {
    return "--clock: unknown clock " + shownValue(text) + " (real or virtual)";
  }
  return std::nullopt;
}

std::optional<std::string> readPeriodOption(std::string_view text, std::uint32_t& periodMs) {
  const auto period = parseWholeNumber(text, fleet::kMaxPeriodMs);
  if (!period)
    return "--period: " + shownValue(text) + " is not a whole number of milliseconds from 0 to " +
           std::to_string(fleet::kMaxPeriodMs);
  // Written only after the text passed, so a refused text leaves the caller's value in place.
  periodMs = static_cast<std::uint32_t>(*period);
  return std::nullopt;
}

std::optional<std::string> readNodesOption(std::string_view text, std::uint32_t& first,
                                           std::uint32_t& last) {
  // parseNodeRange writes `first` and `last` only when the text is good, so the error path has
  // nothing to undo.
  if (parseNodeRange(text, first, last)) return std::nullopt;
  return "--nodes: " + shownValue(text) +
         " is not N or FIRST-LAST with 1 <= FIRST <= LAST <= " + std::to_string(fleet::kMaxNode);
}

std::optional<std::string> readRateOption(std::string_view text, bool periodGiven,
                                          std::uint32_t nodes, double& rate,
                                          std::uint64_t& periodUs) {
  // Tested before the text, so giving both options reports this even when the rate is also
  // malformed.
  if (periodGiven) return "--rate and --period both set the pace; give one of them";
  const std::optional<double> value = parseDecimal(text);
  // The feed's rule and the checker's alike, so a rate the feed refuses is refused there too.
  const std::optional<std::uint64_t> period =
      value ? fleet::allowedPeriodUs(nodes, *value) : std::nullopt;
  // A text that is not a plain decimal never reaches allowedPeriodUs, so this one message covers
  // both a malformed rate and a rate whose per-node period falls outside the range.
  if (!period)
    return "--rate: " + shownValue(text) +
           " is not a decimal number of data sets per second giving each of the " +
           std::to_string(nodes) + " nodes a period from 1 us to one day";
  // Both outputs are written together and only on success.
  rate = *value;
  periodUs = *period;
  return std::nullopt;
}

std::optional<std::string> readShardOption(std::string_view text, fleet::NodeRange fleet,
                                           fleet::Shard& shard) {
  // Each part is held to 32 bits, so the casts into Shard below lose nothing.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::size_t slash = text.find('/');
  // Without a slash both parts stay empty and fall to the first error: "3" is refused, while "2/4"
  // reads as K 2 and N 4.
  const auto index = slash == std::string_view::npos
                         ? std::nullopt
                         : parseWholeNumber(text.substr(0, slash), kMax);
  const auto count = slash == std::string_view::npos
                         ? std::nullopt
                         : parseWholeNumber(text.substr(slash + 1), kMax);
  // N of 0 is refused here, since no K could be below it.
  if (!index || !count || *count == 0)
    return "--shard: " + shownValue(text) + " is not K/N, two whole numbers with 0 <= K < N";
  // "4/4" passes the first test and stops here.
  if (*index >= *count)
    return "--shard: " + shownValue(text) + ": K counts from 0, so it must be below N (" +
           std::to_string(*count) + ")";
  // The fleet counts FIRST to LAST inclusive: --nodes 3-7 gives 5 nodes, so "6/8" is refused below
  // while "4/5" passes.
  const std::uint32_t nodes = fleet.last - fleet.first + 1;
  if (*count > nodes)
    return "--shard: " + shownValue(text) + ": " + std::to_string(*count) +
           " shards of a fleet of " + std::to_string(nodes) + (nodes == 1 ? " node" : " nodes") +
           " (--nodes); each shard takes at least one node";
  // The shard keeps the whole --nodes range beside K and N.
  shard =
      fleet::Shard{static_cast<std::uint32_t>(*index), static_cast<std::uint32_t>(*count), fleet};
  return std::nullopt;
}

std::optional<std::string> checkShardedName(std::string_view option, std::string_view name,
                                            const fleet::Shard& shard) {
  // MQTT gives a client ID a 16-bit length.
  constexpr std::size_t kMaxBytes = 65535;
  const std::string tag = fleet::shardTag(shard);
  // The 1 is the dot between name and tag: a 65530-byte name with a 6-byte tag needs 65537 bytes
  // and is refused.
  if (name.size() + 1 + tag.size() <= kMaxBytes) return std::nullopt;
  std::string why(option);
  // The message counts the name's bytes and shows the tag, so the user sees how much to cut.
  why.append(": ").append(std::to_string(name.size())).append(" bytes and the shard's .");
  why.append(tag).append(" are over the 65535 bytes MQTT allows");
  return why;
}

}  // namespace sensornet::cli
