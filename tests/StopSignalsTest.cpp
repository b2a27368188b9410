// SPDX-License-Identifier: MIT
// The one stop on SIGINT, SIGTERM and SIGHUP of both programs, in process: each case runs in a
// child of its own (a death test), since the stop is one per process and a third signal ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/StopSignals.h"
#include "testing/CaseName.h"

namespace {

using sensornet::cli::SignalStop;

struct Case {
  const char* name;
  std::vector<int> signals;  // raised in this order
  bool hangupIgnored;        // SIGHUP ignored before the stop is made (nohup)
  // What the run sees once the signals came; unused when the last signal ends the process.
  std::optional<int> first;
  std::optional<int> second;
  int killedBy;  // 0: the process lives on
};

// The case's name in gtest's listings, instead of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// In the child: a failed expectation is a line that the death test shows, and status 1.
void require(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

std::string shown(std::optional<int> signal) {
  return signal ? sensornet::cli::stopSignalName(*signal) : "none";
}

// Waits for the watcher thread to pass a stop on: at once when it did, else at its request.
bool requestedSoon(const std::stop_token& token) {
  return sensornet::cli::sleepUntilOrStopped(
      std::chrono::steady_clock::now() + std::chrono::seconds(30), token);
}

// The child's whole run: the stop, the signals, and what the run then sees.
void runCase(const Case& c) {
  if (c.hangupIgnored) std::signal(SIGHUP, SIG_IGN);
  SignalStop stop;
  const auto raised = std::chrono::steady_clock::now();
  for (const int signal : c.signals) std::raise(signal);
  require(c.killedBy == 0, "still alive after the last signal");
  require(requestedSoon(stop.stopSource().get_token()), "the first signal stopped nothing");
  require(sensornet::cli::stopSignal() == c.first,
          "first: " + shown(sensornet::cli::stopSignal()) + ", expected " + shown(c.first));
  require(sensornet::cli::secondStopSignal() == c.second,
          "second: " + shown(sensornet::cli::secondStopSignal()) + ", expected " + shown(c.second));
  if (c.second) {
    require(requestedSoon(stop.secondSignal()), "the second signal cut nothing short");
    require(requestedSoon(stop.graceOver()), "the second signal left the grace running");
  } else {
    // Nothing else requests it: a look now is the whole answer.
    require(!stop.secondSignal().stop_requested(), "one signal cut the wait short");
    // The grace ends by itself, and never before kGrace has passed since the signal.
    require(requestedSoon(stop.graceOver()), "the grace of one signal never ended");
    const auto after = std::chrono::steady_clock::now() - raised;
    require(
        after >= SignalStop::kGrace,
        "the grace ended after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
            " ms");
  }
  std::_Exit(0);
}

class StopSignalsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StopSignalsTest, EachSignalHasItsOneMeaning) {
  // The stop starts a thread: the child is a fresh run of this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case& c = GetParam();
  if (c.killedBy != 0) {
    EXPECT_EXIT(runCase(c), ::testing::KilledBySignal(c.killedBy), "");
  } else {
    EXPECT_EXIT(runCase(c), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalsTest,
    ::testing::Values(
        Case{"one SIGTERM stops the run", {SIGTERM}, false, SIGTERM, std::nullopt, 0},
        Case{"one SIGHUP stops it too", {SIGHUP}, false, SIGHUP, std::nullopt, 0},
        Case{"a second signal cuts the wait short", {SIGINT, SIGHUP}, false, SIGINT, SIGHUP, 0},
        Case{"the same signal twice", {SIGTERM, SIGTERM}, false, SIGTERM, SIGTERM, 0},
        // The first two only record; the third finds the default action.
        Case{"a third signal ends the process",
             {SIGHUP, SIGINT, SIGTERM},
             false,
             std::nullopt,
             std::nullopt,
             SIGTERM},
        // Under nohup a hangup is no signal to the run: SIGTERM is its first.
        Case{"an ignored hangup stays ignored", {SIGHUP, SIGTERM}, true, SIGTERM, std::nullopt, 0},
        Case{"an ignored hangup is no third either",
             {SIGINT, SIGTERM, SIGHUP},
             true,
             SIGINT,
             SIGTERM,
             0}),
    sensornet::testing::caseName<Case>);

}  // namespace
