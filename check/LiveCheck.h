// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_LIVECHECK_H_
#define SENSORNET_CHECK_LIVECHECK_H_

#include "check/CheckOptions.h"

namespace sensornet::check {

// Runs a live check (sensornet-check --mqtt): subscribes at options.live.mqtt (MqttSubscription:
// through the first address of its list that answers, each one that does not named on standard
// error; with --subscribe-all through every address at once, each counted apart) before anything
// is counted, hands every record and notification to a FleetVerifier of
// options.fleet, and ends at the first of: every node of --nodes has its --count and every
// notification due after its record has come (and then no message came for 250 ms, or 2 s have
// passed: a duplicate may trail; a notification still due is waited for until no message came
// for 5 s, or --idle-timeout), --duration has passed, --idle-timeout has passed without a
// message, SIGINT, SIGTERM or SIGHUP (cli/StopSignals.h: the count of missing notifications
// stops at the signal's grace, so that the run ends within a second at a million nodes; a second
// cuts the unsubscribe and that count short, a third ends the process). While it
// runs, a progress line a second on standard error when options.progress or standard error is a
// terminal. At the end the summary on standard output (text, or one JSON object with --json), and
// a line on standard error naming the end when it was not completion.
//
// Returns the exit status: the summary's (0, or 1 for anything missing or corrupt, or duplicated
// or out of order with --strict), whatever ended the run, a signal included; 1 as well when no
// record came at all, and when the subscription failed at the start (connection, login, TLS,
// a refused or lowered grant: a line on standard error naming the broker and the reason, no
// summary) or for good later (the summary of what came, then the reason). The password comes from
// loadPassword, before any thread starts.
//
// REQUIRES: options.live.enabled(); no other SignalStop in the process.
int runLiveCheck(const CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_LIVECHECK_H_
