// SPDX-License-Identifier: MIT
#include "metrics/MetricsOptions.h"

#include <CLI/CLI.hpp>

#include "cli/CommandLine.h"
#include "src/ShownText.h"

namespace sensornet::metrics {

// Registers the two metrics options with CLI11 as raw strings and checks them after parsing.
// addMetricsOptions binds the texts; readMetricsOptions turns them into MetricsOptions and returns
// the first usage error. --metrics is read before --metrics-linger because the linger check needs
// options.where already set.
void addMetricsOptions(CLI::App& app, MetricsOptionTexts& texts, const std::string& group) {
  app.add_option("--metrics", texts.where,
                 "serve GET /metrics (Prometheus text format) at ADDR:PORT while running; ADDR "
                 "default 127.0.0.1, PORT 0 picks a free port (named on standard error)")
      ->type_name("[ADDR:]PORT")
      ->group(group);
  app.add_option("--metrics-linger", texts.linger,
                 "after the end, serve the final counts until one scrape has read them or S "
                 "seconds have passed, 0 to 3600 (default: 15)")
      ->type_name("S")
      ->group(group);
}

std::optional<std::string> readMetricsOptions(const CLI::App& app, const MetricsOptionTexts& texts,
                                              MetricsOptions& options) {
  // Only a given --metrics touches where; otherwise it stays as the caller set it.
  if (app.count("--metrics") > 0) {
    std::string error;
    options.where = parseMetricsAddress(texts.where, error);
    if (!options.where) return "--metrics: " + shownValue(texts.where) + ": " + error;
  }
  // An absent --metrics-linger leaves lingerSeconds at its default of kDefaultLingerSeconds.
  if (app.count("--metrics-linger") > 0) {
    if (!options.where) return std::string("--metrics-linger: only with --metrics");
    // kMaxLingerSeconds is passed as the upper bound, so the accepted range matches the usage
    // message.
    const auto linger = cli::parseWholeNumber(texts.linger, kMaxLingerSeconds);
    if (!linger)
      return "--metrics-linger: " + shownValue(texts.linger) +
             " is not a whole number of seconds from 0 to " + std::to_string(kMaxLingerSeconds);
    options.lingerSeconds = static_cast<std::uint32_t>(*linger);
  }
  return std::nullopt;
}

}  // namespace sensornet::metrics
