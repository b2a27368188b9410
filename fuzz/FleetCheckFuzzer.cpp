// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the checker's counting of a fleet's capture (--keep-going), read in
// chunks of any size. The first byte chooses: bits 0-1 the nodes (1 to 4, from N2 when bit 2 is
// set), bit 3 a count of 3 per node, bit 4 the virtual clock, bit 5 two workers, bit 6 a given
// seed (42), bit 7 expected notifications. The second byte sets the chunk size. A short reach
// ahead keeps a damaged seq from costing a replay of thousands of data sets.
// A crash, a sanitizer report, a read error on bytes in memory, or counts that do not add up
// (every record verified or corrupt, as many records and notifications as lines of each, nothing
// missing beyond what the count allows, an exit status that disagrees with them) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check/FleetCapture.h"
#include "check/FleetReport.h"
#include "check/InputReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t chunk = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  sensornet::check::FleetCheckSettings s;
  s.firstNode = (mode & 4U) != 0 ? 2 : 1;
  s.lastNode = s.firstNode + (mode & 3U);
  if ((mode & 8U) != 0) s.count = 3;
  s.clock = (mode & 16U) != 0 ? sensornet::fleet::Clock::kVirtual : sensornet::fleet::Clock::kReal;
  s.periodUs = 250000;
  s.threads = (mode & 32U) != 0 ? 2 : 1;
  if ((mode & 64U) != 0) s.seed = 42;
  s.notifications = (mode & 128U) != 0;
  s.maxSeqAhead = 8;
  s.maxReplay = 16;
  sensornet::check::InputReader in(input, 1 + chunk * 97U);
  const sensornet::check::FleetCaptureResult r = sensornet::check::checkFleetCapture(in, s);
  if (r.readError != 0) std::abort();
  const sensornet::check::FleetSummary& f = r.summary;
  std::uint64_t records = 0;
  std::uint64_t notifications = 0;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    (input.substr(at, nl - at).starts_with(R"({"node":)") ? notifications : records) += 1;
    at = nl + 1;
  }
  if (f.received != records || f.notifications.received != notifications) std::abort();
  if (f.verified + f.corrupt + f.stale + f.misrouted != f.received) std::abort();
  if (f.notReplayed > f.corrupt + f.notifications.corrupt) std::abort();
  if (f.duplicates + f.outOfOrder > f.received) std::abort();
  const std::uint64_t nodes = s.lastNode - s.firstNode + 1;
  if (f.nodes != nodes) std::abort();
  // Each verified record that is no duplicate is a seq of its own below the count.
  if (s.count && f.missing + f.verified > nodes * *s.count + f.duplicates) std::abort();
  if (f.notifications.unexpected + f.notifications.corrupt > f.notifications.received) std::abort();
  const int exit = f.exitCode(false);
  if ((exit == 0) != (f.received > 0 && f.missing == 0 && f.corrupt == 0 && f.retained == 0 &&
                      f.stale == 0 && f.misrouted == 0 && f.notifications.missing == 0 &&
                      f.notifications.unexpected == 0 && f.notifications.corrupt == 0))
    std::abort();
  if (!sensornet::check::fleetSummaryJson(f).starts_with(R"({"nodes":)")) std::abort();
  if (!sensornet::check::fleetSummaryText(f, false).ends_with('\n')) std::abort();
  return 0;
}
