// SPDX-License-Identifier: MIT
#include "check/ReportOption.h"

#include <cstdint>
#include <cstdio>

#include "check/CheckReport.h"
#include "check/Diagnostic.h"
#include "src/Shard.h"

namespace sensornet::check {

namespace {

// "2.5": a threshold as it was given, without trailing zeros.
std::string decimal(double value) {
  // Sixty-four bytes is more than "%.9g" of any double needs.
  char text[64];
  // "%.9g" keeps at most nine significant digits and drops trailing zeros, so 2.5 gives "2.5" and
  // 100.0 gives "100".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

bool ReportOption::open(const CheckOptions& options) {
  // Without --report nothing is opened, and commit later hands the status back unchanged.
  if (options.report.empty()) return true;
  std::string error;
  file_ = report::ReportFile::open(options.report, error);
  if (!file_) {
    // The error from ReportFile::open is passed on with an "error: " prefix.
    writeDiagnostic("error: " + error);
    return false;
  }
  return true;
}

int ReportOption::commit(const FleetSummary& summary, const CheckOptions& options, int status) {
  // No report was asked for, so the run's status stands as it is.
  if (!file_) return status;
  CheckReportSettings settings;
  settings.strict = options.fleet.strict;
  // The report shows the status as passed in, even though a failed write below turns the returned
  // status into 2.
  settings.settings = reportSettings(summary, options, status);
  std::string error;
  if (!file_->commit(checkReportHtml(summary, summary.series, settings), error)) {
    writeDiagnostic("error: " + error);
    // A report that could not be written overrides any status, including a passing 0.
    return 2;
  }
  return status;
}

std::vector<std::pair<std::string, std::string>> reportSettings(const FleetSummary& summary,
                                                                const CheckOptions& options,
                                                                int status) {
  std::vector<std::pair<std::string, std::string>> out;
  const FleetCheckSettings& f = options.fleet;
  // A merge lists the merged files and the summary's node count, not a range, broker or criteria.
  if (!options.merge.empty()) {
    std::string files;
    // The names are joined with ", " and no leading separator: "a.json, b.json".
    for (const std::string& name : options.merge) files += (files.empty() ? "" : ", ") + name;
    out.emplace_back("--merge", files);
    out.emplace_back("nodes", std::to_string(summary.nodes));
  } else {
    // A live check names the broker, topic prefix and QoS. An offline one names its capture file,
    // and an empty name stands for standard input.
    if (options.live.enabled()) {
      out.emplace_back("--mqtt", options.live.mqtt.brokerName());
      out.emplace_back("--topic-prefix", options.live.mqtt.topicPrefix);
      out.emplace_back("--qos", std::to_string(options.live.mqtt.qos));
    } else {
      out.emplace_back("input", options.file.empty() ? "standard input" : options.file);
    }
    out.emplace_back("--nodes", std::to_string(f.firstNode) + "-" + std::to_string(f.lastNode));
    // The shard's tag and the whole fleet's range are shown alongside this run's own --nodes
    // range.
    if (f.shard)
      out.emplace_back("--shard", fleet::shardTag(*f.shard) + " of the fleet " +
                                      std::to_string(f.shard->fleet.first) + "-" +
                                      std::to_string(f.shard->fleet.last));
    // An absent count means the run had no set end.
    out.emplace_back("--count", f.count ? std::to_string(*f.count) : "none (no end)");
    out.emplace_back("--clock", f.clock == fleet::Clock::kReal ? "real" : "virtual");
    out.emplace_back("period", std::to_string(f.periodUs) + " us");
    out.emplace_back("--subscriber", f.subscriber);
    // Each criterion gets its own row, keyed by its index, such as "--criterion 0".
    for (std::size_t k = 0; k < f.criteria.size(); ++k)
      out.emplace_back("--criterion " + std::to_string(k), f.criteria[k]);
  }
  // The seed reads "none read" when the summary has none. It is marked "(from the first record)"
  // when it was not given on the command line.
  out.emplace_back("--seed", !summary.seed ? "none read"
                             : summary.seedGiven
                                 ? std::to_string(*summary.seed)
                                 : std::to_string(*summary.seed) + " (from the first record)");
  out.emplace_back("--strict", f.strict ? "yes" : "no");
  const Thresholds& t = options.thresholds;
  // An absolute threshold and a percentage threshold can both be set, so the same key may appear
  // twice.
  if (t.maxMissing) out.emplace_back("--max-missing", std::to_string(*t.maxMissing));
  if (t.maxMissingPercent) out.emplace_back("--max-missing", decimal(*t.maxMissingPercent) + "%");
  if (t.maxP99Ms) out.emplace_back("--max-p99", decimal(*t.maxP99Ms) + " ms");
  if (t.maxP999Ms) out.emplace_back("--max-p999", decimal(*t.maxP999Ms) + " ms");
  if (t.minRate) out.emplace_back("--min-rate", decimal(*t.minRate) + "/s");
  if (t.maxAddressLoss) out.emplace_back("--max-address-loss", std::to_string(*t.maxAddressLoss));
  if (t.maxAddressLossPercent)
    out.emplace_back("--max-address-loss", decimal(*t.maxAddressLossPercent) + "%");
  // The status always comes last.
  out.emplace_back("exit status", std::to_string(status));
  return out;
}

}  // namespace sensornet::check
