// SPDX-License-Identifier: MIT
#include "check/TemplateOptions.h"

#include <memory>
#include <utility>

#include "cli/FleetOptions.h"

namespace sensornet::check {

std::optional<std::string> readTemplateCheckOption(const CLI::App& app, const std::string& path,
                                                   CheckOptions& options) {
  // All options refused beside --template are checked before --seed and before the file is read,
  // so a usage error is reported without opening the file.
  for (const char* name : {"--criterion", "--notifications"})
    if (app.count(name) > 0)
      return std::string("--template takes no ") + name +
             ": a templated fleet makes no notification";
  for (const char* name : {"--search-back", "--shard", "--subscribe-all"})
    if (app.count(name) > 0) return std::string("--template takes no ") + name;
  if (!options.settings.seed)
    return "--template needs --seed: a templated record carries no seed to replay it from";
  std::optional<templates::RecordTemplate> parsed;
  if (auto error = cli::readTemplateOption(path, parsed)) return error;
  FleetCheckSettings& fleet = options.fleet;
  // This check needs the parsed template, so it comes only after the file has been read and
  // accepted.
  if (fleet.clock == fleet::Clock::kReal && parsed->readsInstant() && !parsed->carriesInstant())
    return "--template: " + path +
           ": its records cannot be replayed under the real clock: the template reads the "
           "instant (time, epoch_ms or sine) but carries neither {{epoch_ms}} nor {{time}} "
           "(give --clock virtual for a fleet the feed stamped so)";
  // Latency stays on only when it was already asked for and the record carries its instant; a
  // template without that turns it off, with no error.
  fleet.latency = fleet.latency && parsed->carriesInstant();
  fleet.recordTopic = options.live.mqtt.recordTopic;
  // The template is moved into a shared const object, so every copy of the fleet settings refers
  // to the same one.
  fleet.recordTemplate = std::make_shared<const templates::RecordTemplate>(std::move(*parsed));
  return std::nullopt;
}

}  // namespace sensornet::check
