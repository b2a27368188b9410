// SPDX-License-Identifier: MIT
#include "check/Thresholds.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "check/Diagnostic.h"

namespace sensornet::check {

namespace {

// Parses threshold option values into a Thresholds and judges a FleetSummary against them.
// readThreshold picks a parser by option name: the two loss options take a whole count or a
// percentage, the others a bounded plain decimal checked by plainDecimal. judge clears and refills
// the summary's breached list, then sets qos, rule and verdict. It checks loss, latency,
// per-address loss, silent addresses and rate, and combines them with the summary's own failure
// counts and the QoS rule. Messages print limits and figures through shown.
constexpr double kLargest = 1e9;

// A plain decimal: digits, then an optional '.' and digits; from 0 to kLargest.
std::optional<double> plainDecimal(std::string_view text) {
  std::size_t digits = 0;
  std::size_t dots = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && dots == 0 && digits > 0) {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // The digits test comes first, so back() is never reached on empty text; "5." passes the scan
  // but is rejected here.
  if (digits == 0 || text.back() == '.') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as a negated <= so a NaN would also fail the bound.
  if (ec != std::errc() || end != text.data() + text.size() || !(value <= kLargest))
    return std::nullopt;
  return value;
}

// `value` as the summary shows a figure: fixed, the fewest digits that read back the same.
std::string shown(double value) {
  char text[64];
  // Plain to_chars gives the shortest text that parses back to the same double, e.g. 0.5 as "0.5".
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

}  // namespace

std::optional<std::string> readThreshold(std::string_view name, const std::string& text,
                                         Thresholds& into) {
  const std::string option(name);
  if (name == "--max-missing" || name == "--max-address-loss") {
    const bool address = name == "--max-address-loss";
    // Percent form: "0.5%" strips the sign and parses "0.5"; "150%" is rejected by the 100 bound.
    if (text.ends_with('%')) {
      const auto percent = plainDecimal(std::string_view(text).substr(0, text.size() - 1));
      if (!percent || *percent > 100)
        return option + ": " + shownValue(text) + " is not a share from 0% to 100%";
      (address ? into.maxAddressLossPercent : into.maxMissingPercent) = *percent;
      return std::nullopt;
    }
    // A sign, a fraction, trailing text or an overflowing count all fail the full-length
    // from_chars check below.
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return option + ": " + shownValue(text) +
             " is neither a whole number of records nor a share such as 0.5%";
    (address ? into.maxAddressLoss : into.maxMissing) = n;
    return std::nullopt;
  }
  // Every name not matched below lands in minRate, so callers must pass only the listed option
  // names.
  const auto value = plainDecimal(text);
  if (!value)
    return option + ": " + shownValue(text) + " is not a plain decimal from 0 to 1000000000";
  if (name == "--max-p99") {
    into.maxP99Ms = value;
  } else if (name == "--max-p999") {
    into.maxP999Ms = value;
  } else {
    into.minRate = value;
  }
  return std::nullopt;
}

int judge(FleetSummary& s, const Thresholds& t, bool strict, std::optional<int> qos) {
  s.qos = qos;
  s.thresholds = t.any();
  s.breached.clear();
  // Loss within --max-missing is allowed, of records and of notifications each (a lossy path
  // loses both); any other loss breaches it.
  const auto allowed = [&s, &t](std::uint64_t missing, const char* what) {
    // Without either --max-missing form, any loss is reported as not allowed and fails the
    // verdict.
    if (!t.maxMissing && !t.maxMissingPercent) return false;
    bool within = true;
    if (t.maxMissing && missing > *t.maxMissing) {
      within = false;
      // The count and percent limits are tested independently, so both may add a breach for the
      // same loss.
      s.breached.push_back("--max-missing " + std::to_string(*t.maxMissing) + ": " +
                           std::to_string(missing) + " " + what + " missing");
    }
    // missing / expected <= P / 100 as missing * 100 <= P * expected (a double holds every
    // count of a run exactly, up to 2^53).
    if (t.maxMissingPercent && static_cast<double>(missing) * 100 >
                                   *t.maxMissingPercent * static_cast<double>(s.expected)) {
      within = false;
      s.breached.push_back("--max-missing " + shown(*t.maxMissingPercent) +
                           "%: " + std::to_string(missing) + " " + what + " missing of " +
                           std::to_string(s.expected) + " data sets");
    }
    return within;
  };
  const bool lossAllowed = allowed(s.missing, "records");
  // Evaluated only when notifications were lost, so a notification-loss breach message is added
  // only for real loss.
  const bool notificationLossAllowed =
      s.notifications.missing > 0 && allowed(s.notifications.missing, "notifications");
  const auto latency = [&s](const char* name, const std::optional<double>& limit,
                            double LatencyFigures::*figure) {
    // An unset limit is skipped; the member pointer selects p99 or p999 from the same
    // LatencyFigures.
    if (!limit) return;
    if (!s.latency) {
      s.breached.push_back(std::string(name) + " " + shown(*limit) + " ms: no latency measured");
    } else if ((*s.latency).*figure > *limit) {
      s.breached.push_back(std::string(name) + " " + shown(*limit) +
                           " ms: " + shown((*s.latency).*figure) + " ms");
    }
  };
  latency("--max-p99", t.maxP99Ms, &LatencyFigures::p99);
  latency("--max-p999", t.maxP999Ms, &LatencyFigures::p999);
  // What one member of a cluster lost alone; the same arithmetic as --max-missing's.
  const bool addressLimit = t.maxAddressLoss || t.maxAddressLossPercent;
  // A per-address limit without per-address counts cannot be checked, so it counts as a breach.
  if (addressLimit && s.addresses.empty())
    s.breached.emplace_back("--max-address-loss: no count per address (give --subscribe-all)");
  for (const FleetSummary::Address& a : s.addresses) {
    if (t.maxAddressLoss && a.lost > *t.maxAddressLoss)
      s.breached.push_back("--max-address-loss " + std::to_string(*t.maxAddressLoss) + ": " +
                           a.name + " lost " + std::to_string(a.lost) + " records");
    if (t.maxAddressLossPercent && static_cast<double>(a.lost) * 100 >
                                       *t.maxAddressLossPercent * static_cast<double>(s.expected))
      s.breached.push_back("--max-address-loss " + shown(*t.maxAddressLossPercent) +
                           "%: " + a.name + " lost " + std::to_string(a.lost) + " records of " +
                           std::to_string(s.expected) + " data sets");
  }
  const bool silentAddress =
      std::any_of(s.addresses.begin(), s.addresses.end(),
                  [](const FleetSummary::Address& a) { return a.received == 0; });
  if (t.minRate) {
    // With no positive duration the rate is zero, breaching any positive --min-rate.
    const double rate = s.seconds > 0 ? static_cast<double>(s.received) / s.seconds : 0;
    // The test uses the unrounded rate; only the message rounds to one decimal, so 9.96 against
    // --min-rate 10 breaches yet shows "10".
    if (rate < *t.minRate)
      s.breached.push_back("--min-rate " + shown(*t.minRate) + ": " +
                           shown(std::round(rate * 10) / 10) + " records/s");
  }

  // Any one of these makes the run fail; duplicates and reordering count only under strict here.
  bool failed =
      s.received == 0 || (s.missing > 0 && !lossAllowed) || s.corrupt > 0 || s.retained > 0 ||
      s.stale > 0 || s.misrouted > 0 || (s.notifications.missing > 0 && !notificationLossAllowed) ||
      s.notifications.unexpected > 0 || s.notifications.corrupt > 0 ||
      (strict && (s.duplicates > 0 || s.outOfOrder > 0)) || !s.breached.empty() || silentAddress;
  if (!qos) {
    s.rule.clear();
  } else if (*qos >= 2) {
    s.rule = "QoS 2, exactly once: a duplicate fails";
    failed = failed || s.duplicates > 0;
  } else if (*qos == 1) {
    s.rule = strict ? "QoS 1, at least once: duplicates counted (--strict: they fail)"
                    : "QoS 1, at least once: duplicates counted and allowed";
  } else {
    s.rule = "QoS 0, at most once: loss measured, it fails unless --max-missing allows it";
  }
  // The verdict is stored in the summary and returned as the exit code: 1 failed, 0 passed.
  s.verdict = failed ? 1 : 0;
  return *s.verdict;
}

}  // namespace sensornet::check
