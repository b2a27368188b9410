// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_PASSWORDSOURCE_H_
#define SENSORNET_MQTT_PASSWORDSOURCE_H_

#include <cstddef>
#include <optional>
#include <string>

#include "mqtt/MqttSettings.h"

namespace sensornet::mqtt {

// The environment variable a password may come from when there is no --password-file.
inline constexpr const char* kPasswordVariable = "SENSORNET_MQTT_PASSWORD";

// The longest password MQTT carries: a 16-bit length.
inline constexpr std::size_t kMaxPasswordBytes = 65535;

// The password of `settings.username`: the first line of `settings.passwordFile` (without its line
// end) when set, else the value of SENSORNET_MQTT_PASSWORD, else none; none without a user name.
// The file is read with read(2) straight into `password`, and nothing else holds its bytes; the
// variable's value is wiped in the environment and the variable removed, so that it does not
// show in /proc/PID/environ. The caller wipes `password` after use.
// Returns false and sets `error` (naming the file and the reason, never the content) when the file
// cannot be read, is not a regular file (a FIFO is never waited on), or its first line is longer
// than kMaxPasswordBytes or holds a NUL byte.
// REQUIRES: no other thread reads the environment meanwhile.
bool loadPassword(const MqttSettings& settings, std::optional<std::string>& password,
                  std::string& error);

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_PASSWORDSOURCE_H_
