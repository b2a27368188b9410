// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_TOPICLEVEL_H_
#define SENSORNET_MQTT_TOPICLEVEL_H_

#include <optional>
#include <string>
#include <string_view>

namespace sensornet::mqtt {

// Whether `text` may stand in an MQTT topic name that a client publishes to: not empty, valid
// UTF-8, no NUL, no C0 or C1 control character and no Unicode noncharacter (libmosquitto
// refuses to publish to such a topic), no wildcard `+` or `#`, and no level separator `/` unless
// `levels` allows several levels (a topic prefix may be "site/floor", a subscriber ID is one
// level). Returns none when it may, else the reason, e.g. "holds the wildcard '+'" or "holds the
// control character U+0009". The length of a whole topic is the caller's to check.
std::optional<std::string> topicTextError(std::string_view text, bool levels);

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_TOPICLEVEL_H_
