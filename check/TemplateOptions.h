// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_TEMPLATEOPTIONS_H_
#define SENSORNET_CHECK_TEMPLATEOPTIONS_H_

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "check/CheckOptions.h"

namespace sensornet::check {

// Reads --template FILE into options.fleet (its record template, the topic of its records, no
// latency unless the record carries its instant) once the rest of the command line is read.
// Usage errors, each naming --template: a file the template reader refuses; --criterion,
// --notifications (a template makes no notification), --search-back, --shard or --subscribe-all
// beside it; no --seed (a templated record carries no seed); under the real clock a template
// that reads the instant (time, epoch_ms, sine) without carrying it in the record, whose records
// cannot be replayed then.
std::optional<std::string> readTemplateCheckOption(const CLI::App& app, const std::string& path,
                                                   CheckOptions& options);

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_TEMPLATEOPTIONS_H_
