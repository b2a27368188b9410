// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_LIVEOPTIONS_H_
#define SENSORNET_CHECK_LIVEOPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/MqttOptions.h"
#include "mqtt/MqttSettings.h"
#include "src/DateTime.h"

namespace CLI {
class App;
}

namespace sensornet::check {

struct CheckOptions;

// The longest --duration and --idle-timeout: a year, in seconds.
inline constexpr std::uint64_t kMaxLiveSeconds = 366ULL * 86400;

// How the checker subscribes at a broker (--mqtt) and when its live run ends.
struct LiveOptions {
  mqtt::MqttSettings mqtt;                          // host empty: no live run, a capture is read
  std::string session;                              // --session NAME; empty: a clean session
  std::optional<std::uint64_t> durationSeconds;     // --duration S
  std::optional<std::uint64_t> idleTimeoutSeconds;  // --idle-timeout S
  // --since TIME: under the real clock a record stamped earlier is not of this run (none: the
  // checker's start less a few seconds).
  std::optional<DateTime::ClockReading> since;
  // --subscribe-all: one subscription through each address of the list at once (without: through
  // the first that answers). Subscription k's client ID (or session) is then the ID with "-k+1".
  bool subscribeAll = false;

  bool enabled() const { return mqtt.enabled(); }
  // How many subscriptions the run makes: every address with --subscribe-all, else one.
  std::size_t subscriptions() const { return subscribeAll ? mqtt.brokerCount() : 1; }
  // The client ID of subscription `k`, or its session's name when there is a session.
  // REQUIRES: k < subscriptions().
  std::string clientIdOf(std::size_t k, const std::string& id) const {
    return subscribeAll ? id + "-" + std::to_string(k + 1) : id;
  }
};

// The option texts as given, before they are checked.
struct LiveOptionTexts {
  mqtt::MqttOptionTexts mqtt;
  std::string session;
  std::string duration;
  std::string idleTimeout;
  std::string since;
  bool subscribeAll = false;
};

// Reads --since: a whole number of seconds since 1970 UTC (as `date +%s` prints), or an instant
// in ISO 8601, yyyy-mm-ddThh:mm:ss with an optional fraction of up to 9 digits and Z or an
// offset +hh:mm / -hh:mm (a record's own "time" is one). None when it is neither, or before 1970.
std::optional<DateTime::ClockReading> parseSinceTime(std::string_view text);

// Adds the MQTT options of a subscriber (addMqttOptions) and --session, --duration and
// --idle-timeout to `app`, reading into `texts` (which must outlive the parse).
void addLiveOptions(CLI::App& app, LiveOptionTexts& texts);

// Checks the parsed texts and fills options.live. With --mqtt, also sets options.format to JSON
// Lines (what MQTT carries) and options.keepGoing (a live run counts as --keep-going does).
// Returns none, or the usage error (one line, no
// newline): what readMqttOptions refuses; --session, --duration or --idle-timeout without --mqtt;
// with --mqtt a FILE (`file`, as given), no --nodes (a broker's topic tree may carry any fleet),
// --session with --client-id (the session's name is its client ID) or a session name that is
// empty, not UTF-8 or over 65535 bytes; a duration or idle timeout that is not a whole number of
// seconds from 1 to kMaxLiveSeconds; --since that parseSinceTime refuses, or under the virtual
// clock (its stamps are the same in every run); --subscribe-all without a list of two addresses
// or more, with one named twice, or with a client ID or session name too long for its suffix;
// --max-address-loss without --subscribe-all.
std::optional<std::string> readLiveOptions(const CLI::App& app, const LiveOptionTexts& texts,
                                           const std::string& file, CheckOptions& options);

// Once the fleet's options are read: with --mqtt, sets options.fleet.latency under the real clock
// and options.fleet.notifications (the feed publishes the notification of every matching data
// set, so each must come).
void finishLiveOptions(CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_LIVEOPTIONS_H_
