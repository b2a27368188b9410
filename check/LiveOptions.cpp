// SPDX-License-Identifier: MIT
#include "check/LiveOptions.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <utility>

#include "check/CheckOptions.h"
#include "cli/CommandLine.h"
#include "src/Utf8.h"

namespace sensornet::check {
namespace {

// The help heading shared by --session, --duration, --since, --idle-timeout and --subscribe-all.
constexpr const char* kGroup = "MQTT (instead of a capture)";
// MQTT gives a client ID a 16-bit length.
constexpr std::size_t kMaxClientIdBytes = 65535;

}  // namespace

// Only registers the options and stores their raw texts; nothing is checked here. readLiveOptions
// checks them once the whole command line is parsed, because several checks depend on other
// options, such as --nodes, --client-id or the clock.
void addLiveOptions(CLI::App& app, LiveOptionTexts& texts) {
  mqtt::addMqttOptions(app, texts.mqtt, mqtt::MqttRole::kSubscriber);
  app.add_option("--session", texts.session,
                 "a persistent session named NAME (its client ID): the broker keeps the "
                 "subscription and queues QoS 1 and 2 messages while the checker is away, for "
                 "a day under MQTT 5 (default: a clean session)")
      ->type_name("NAME")
      ->group(kGroup);
  app.add_option("--duration", texts.duration,
                 "end the live check after S seconds, 1 to 31622400 (default: when every node "
                 "has its --count, or at SIGINT or SIGTERM)")
      ->type_name("S")
      ->group(kGroup);
  app.add_option("--since", texts.since,
                 "under the real clock, take records stamped from TIME on (seconds since 1970, "
                 "or ISO 8601 such as 2026-12-17T09:30:00+03:00); earlier ones are stale, of "
                 "another run (default: the checker's start less 5 s; give it for a --session "
                 "that must accept what was queued before a restart)")
      ->type_name("TIME")
      ->group(kGroup);
  app.add_option("--idle-timeout", texts.idleTimeout,
                 "end the live check when no message came for S seconds, 1 to 31622400 "
                 "(default with --count: 10 periods, at least 10 s, after the last data set "
                 "was due, or 60 s when none came)")
      ->type_name("S")
      ->group(kGroup);
  app.add_flag("--subscribe-all", texts.subscribeAll,
               "with a list --mqtt A,B,C: subscribe through every address at once (the members "
               "of a cluster each deliver the fleet's messages) and count what each delivered "
               "and lost; each record is expected once through each")
      ->group(kGroup);
}

// The MQTT options are read first because live.enabled() looks at live.mqtt. Every later check
// either refuses an option that is present or fills one field of options.live, and the first
// failure is returned as the usage error.
std::optional<std::string> readLiveOptions(const CLI::App& app, const LiveOptionTexts& texts,
                                           const std::string& file, CheckOptions& options) {
  LiveOptions& live = options.live;
  if (auto error = mqtt::readMqttOptions(app, texts.mqtt, mqtt::MqttRole::kSubscriber,
                                         options.settings.subscriber, live.mqtt))
    return error;
  if (!live.enabled()) {
    // Without --mqtt, a live-only option is refused by its mere presence on the command line,
    // whatever its value, and options.format and options.keepGoing are left as they were.
    for (const char* name : {"--session", "--duration", "--idle-timeout", "--since",
                             "--subscribe-all", "--max-address-loss"})
      if (app.count(name) > 0) return std::string(name) + ": only with --mqtt";
    return std::nullopt;
  }
  if (!file.empty())
    return "--mqtt: the records come from the broker; give no FILE (" + shownValue(file) + ")";
  if (app.count("--nodes") == 0)
    return "--mqtt needs --nodes: the fleet the feed was told to make (the broker's topics may "
           "carry any)";
  // The --client-id clash is checked before the name itself, so giving both options is reported
  // even when the name is also invalid.
  if (app.count("--session") > 0) {
    if (app.count("--client-id") > 0)
      return "--session and --client-id: the session's name is its client ID; give one of them";
    if (texts.session.empty() || !isValidUtf8(texts.session))
      return "--session: " + shownValue(texts.session) + " is empty or not valid UTF-8";
    if (texts.session.size() > kMaxClientIdBytes)
      return "--session: " + std::to_string(texts.session.size()) +
             " bytes are over the 65535 bytes MQTT allows";
    live.session = texts.session;
  }
  // One loop handles both options. Each tuple pairs an option's name with its text and with the
  // field it fills. parseWholeNumber is bounded by kMaxLiveSeconds, and zero is refused
  // separately: with "0" the run would end at once.
  for (const auto& [name, text, into] :
       {std::tuple{"--duration", &texts.duration, &live.durationSeconds},
        std::tuple{"--idle-timeout", &texts.idleTimeout, &live.idleTimeoutSeconds}}) {
    if (app.count(name) == 0) continue;
    const auto seconds = cli::parseWholeNumber(*text, kMaxLiveSeconds);
    if (!seconds || *seconds == 0)
      return std::string(name) + ": " + shownValue(*text) +
             " is not a whole number of seconds from 1 to " + std::to_string(kMaxLiveSeconds);
    *into = seconds;
  }
  if (app.count("--since") > 0) {
    if (options.settings.clock != fleet::Clock::kReal)
      return "--since: only under the real clock (under the virtual clock every run of a seed is "
             "stamped the same)";
    // A record stamped before this instant counts as stale, from another run.
    live.since = parseSinceTime(texts.since);
    if (!live.since)
      return "--since: " + shownValue(texts.since) +
             " is not seconds since 1970 nor an ISO 8601 instant with its offset "
             "(2026-12-17T09:30:00+03:00)";
  }
  // For example, --mqtt A,B,A is refused because B and A are each compared with every earlier
  // address, and the third A matches the first.
  if (texts.subscribeAll) {
    const std::size_t n = live.mqtt.brokerCount();
    if (n < 2) return "--subscribe-all: --mqtt names one address; give a list of two or more (A,B)";
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (live.mqtt.brokerName(i) == live.mqtt.brokerName(k))
          return "--subscribe-all: --mqtt names " + live.mqtt.brokerName(i) +
                 " twice; each address is subscribed through once";
    // Subscription k's ID ends in "-k": two clients of one ID at members of a cluster would
    // take each other's place.
    const std::string& id = !live.session.empty() ? live.session : live.mqtt.clientId;
    // clientIdOf appends "-" and k+1, so the longest suffix is "-n". With n = 3 the suffix "-3"
    // takes 2 bytes, and the ID may have at most 65533 bytes.
    if (id.size() + 1 + std::to_string(n).size() > kMaxClientIdBytes)
      return std::string(!live.session.empty() ? "--session" : "--client-id") +
             ": with --subscribe-all each subscription's ID ends in \"-k\"; " +
             std::to_string(id.size()) + " bytes leave no room for it under 65535";
    live.subscribeAll = true;
  } else if (app.count("--max-address-loss") > 0) {
    return "--max-address-loss: only with --subscribe-all (or --merge of results made with it)";
  }
  // These are set only once every check has passed. A live run reads MQTT payloads as JSON Lines
  // and keeps counting past bad records.
  options.format = CheckOptions::Format::kJsonLines;
  options.keepGoing = true;
  return std::nullopt;
}

// The whole-number form is tried first, bounded by 2^40 seconds; for example, "1700000000" is
// taken as seconds since 1970. Otherwise the text must match the ISO form field by field. Every
// field has a fixed width, so "2026-1-05T…" is refused.
std::optional<DateTime::ClockReading> parseSinceTime(std::string_view text) {
  using namespace std::chrono;
  if (const auto seconds = cli::parseWholeNumber(std::string(text), std::uint64_t{1} << 40))
    return duration_cast<DateTime::ClockReading>(std::chrono::seconds(*seconds));
  std::size_t at = 0;
  // `width` digits at `at`.
  const auto digits = [&](std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    return value;
  };
  const auto separator = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const auto y = digits(4);
  if (!y || !separator('-')) return std::nullopt;
  const auto mo = digits(2);
  if (!mo || !separator('-')) return std::nullopt;
  const auto d = digits(2);
  if (!d || !separator('T')) return std::nullopt;
  const auto h = digits(2);
  if (!h || !separator(':')) return std::nullopt;
  const auto mi = digits(2);
  if (!mi || !separator(':')) return std::nullopt;
  const auto s = digits(2);
  if (!s) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // year_month_day::ok() refuses dates that do not exist, such as 2026-02-30. A leap second
  // written as :60 is refused as well.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  nanoseconds fraction{0};
  // Each digit is scaled by its place. ".25" gives 2·100000000 + 5·10000000 = 250000000 ns. The
  // loop stops after nine digits, so a tenth digit is left in place and then fails the zone check
  // below.
  if (separator('.')) {
    std::int64_t scale = 100000000;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 9) {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot with no digit after it is refused.
    if (at == first) return std::nullopt;
  }
  // "Z" means an offset of zero. Otherwise the offset is subtracted from the local time:
  // 09:30:00+03:00 has an offset of 180 minutes and becomes 06:30:00 UTC.
  minutes offset{0};
  if (!separator('Z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto oh = digits(2);
    if (!oh || !separator(':')) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  }
  // Any text after the zone, such as a space or a second zone, makes the whole instant invalid.
  if (at != text.size()) return std::nullopt;
  const auto local = sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) +
                     std::chrono::seconds(*s) + fraction;
  const auto utc = local - offset;
  if (utc < nanoseconds(0)) return std::nullopt;
  // duration_cast truncates any precision finer than ClockReading's unit.
  return duration_cast<DateTime::ClockReading>(utc);
}

// This must run after the fleet options are read, since it overwrites latency and notifications
// whatever the user gave for them. Latency is kept only under the real clock.
void finishLiveOptions(CheckOptions& options) {
  if (!options.live.enabled()) return;
  options.fleet.latency = options.settings.clock == fleet::Clock::kReal;
  options.fleet.notifications = true;
}

}  // namespace sensornet::check
