// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_REPORTFIXTURE_H_
#define SENSORNET_TESTING_REPORTFIXTURE_H_

#include <sstream>
#include <string>
#include <vector>

#include "check/CheckReport.h"
#include "check/FleetCapture.h"
#include "check/InputReader.h"
#include "check/RunSeries.h"
#include "testing/FeedRun.h"

namespace sensornet::testing {

// A text no report may let through as markup.
inline constexpr const char* kAttack = "</title><script>alert(1)</script><img src=x>";

// A real fleet check of a capture the feed's own code made (nodes 1-6, 20 data sets each,
// virtual clock), doctored: node 3 lost seqs 2 to 9, node 5 seq 4, one record of node 1 comes
// twice, and one of node 2 holds kAttack in place of its first value, so the summary's first
// corrupt record shows it.
inline check::FleetSummary doctoredFleetSummary() {
  feed::FeedOptions o;
  o.firstNode = 1;
  o.lastNode = 6;
  o.count = 20;
  o.clock = fleet::Clock::kVirtual;
  o.periodMs = 100;
  o.format = feed::Format::kJsonLines;
  std::vector<std::string> lines;
  std::istringstream in(runFeedToText(o, 4242));
  for (std::string line; std::getline(in, line);) {
    const bool node3 = line.find(R"("node":"N3")") != std::string::npos;
    const bool node5 = line.find(R"("node":"N5")") != std::string::npos;
    const auto seqIs = [&line](int seq) {
      return line.starts_with(R"({"seq":)" + std::to_string(seq) + ",");
    };
    bool lost = node5 && seqIs(4);
    for (int s = 2; s <= 9; ++s) lost = lost || (node3 && seqIs(s));
    if (lost) continue;
    if (line.find(R"("node":"N2")") != std::string::npos && seqIs(7)) {
      line.insert(line.find("\"acceleration\""), std::string("\"attack\":\"") + kAttack + "\",");
    }
    lines.push_back(line);
    if (line.find(R"("node":"N1")") != std::string::npos && seqIs(3)) lines.push_back(line);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  check::FleetCheckSettings s;
  s.firstNode = 1;
  s.lastNode = 6;
  s.count = 20;
  s.clock = fleet::Clock::kVirtual;
  s.periodUs = 100000;
  s.threads = 2;
  check::InputReader reader(text, 4096);
  return check::checkFleetCapture(reader, s).summary;
}

// A series by hand: seconds 1000 to 1004 without 1002, each with its own latency buckets
// (LatencyHistogram indices; below 256 an index is its value in microseconds).
inline check::RunSeries handSeries() {
  check::RunSeries r;
  const auto second = [](std::int64_t t, std::uint64_t received, std::uint64_t missing,
                         check::SparseLatency latency) {
    check::RunSecond s;
    s.unixSecond = t;
    s.received = received;
    s.missingSoFar = missing;
    s.latency = std::move(latency);
    return s;
  };
  r.seconds.push_back(second(1000, 40, 0, {{{100, 3}, {200, 1}}, 200}));
  r.seconds.push_back(second(1001, 35, 8, {{{50, 1}, {120, 1}}, 120}));
  r.seconds.push_back(second(1003, 30, 9, {}));
  r.seconds.push_back(second(1004, 5, 9, {{{10, 5}}, 10}));
  r.seconds[1].duplicates = 1;
  r.seconds[1].corrupt = 1;
  r.latency = {{{10, 5}, {50, 1}, {100, 3}, {120, 1}, {200, 1}}, 200};
  return r;
}

inline check::CheckReportSettings attackSettings() {
  check::CheckReportSettings s;
  s.settings = {{"input", std::string("/tmp/") + kAttack + ".jsonl"}, {"--nodes", "1-6"}};
  return s;
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_REPORTFIXTURE_H_
