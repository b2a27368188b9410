// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_TEMPLATEVERIFIER_H_
#define SENSORNET_CHECK_TEMPLATEVERIFIER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "check/FleetVerifier.h"

namespace sensornet::check::internal {

// The most data sets beyond the next expected one that a record of a template without {{seq}} is
// tried against (and behind it, for a duplicate or a late one): a record found k data sets ahead
// makes the k before it missing; one that matches none of them is corrupt.
inline constexpr std::uint64_t kTemplateLookAhead = 32;

// The FleetVerifier of a fleet of templated records (settings.recordTemplate): each record is
// bound to a node and a seq, rendered again from the node's TemplateReplay and compared byte for
// byte, and counted as FleetVerifier counts the built-in records.
//
// - The node: live, the node its topic names (settings.recordTopic; a topic the template does
//   not write is misrouted, and so is a record whose {{node}} names another node of the fleet).
//   In a capture, the record's {{node}} when the template carries one; otherwise its place: the
//   k-th record (from 0) is node firstNode + k mod nodes, seq k / nodes, the order in which
//   `sensornet-feed --template` writes a fleet on its standard output.
// - The seq: the record's {{seq}} when the template carries one (then duplicates and order as
//   for the built-in records); else its place in a capture without {{node}}; else the order of
//   arrival on its node: the next seq e expected is tried first, then e+1 .. e+kTemplateLookAhead
//   (the first that matches is the record's, the ones skipped stay missing); a record that
//   matches none is tried against the kTemplateLookAhead seqs below e (a duplicate when that seq
//   was received, else a record out of order), and one that matches none of those is corrupt
//   and e stays.
// - The instant a record is rendered at: under the virtual clock the fleet's stamp of that node
//   and seq; under the real clock the record's own {{epoch_ms}} or {{time}} (then stale before
//   settings.notBefore, corrupt more than kArrivalSlack after its arrival or, among the node's
//   records in order, before the one before it; its latency is arrival - instant), else none
//   (settings.recordTemplate must read no instant then).
// - The first difference shows the JSON path of the replayed record's value at the first byte
//   that differs: "N3 seq 7: differs at $.gps.lat: expected 48.1, got 48.2".
// Notifications are not expected: every message is taken as a record (one on a notification
// topic is misrouted).
//
// Threads: as FleetVerifier's; each node on one worker thread, through a HandOff.
class TemplateVerifier {
 public:
  // REQUIRES: settings.recordTemplate and settings.seed set; settings.firstNode <=
  // settings.lastNode; under the real clock a template that reads an instant carries one.
  explicit TemplateVerifier(const FleetCheckSettings& settings);
  TemplateVerifier(const TemplateVerifier&) = delete;
  TemplateVerifier& operator=(const TemplateVerifier&) = delete;
  ~TemplateVerifier();

  void record(std::string_view line, const Origin& origin,
              std::chrono::system_clock::time_point arrival);
  void retained(const Origin& origin);
  bool complete() const;
  ProgressCounts progress(LatencyHistogram* recent);
  FleetSummary finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sensornet::check::internal

#endif  // SENSORNET_CHECK_TEMPLATEVERIFIER_H_
