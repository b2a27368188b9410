// SPDX-License-Identifier: MIT
#ifndef SENSORNET_LEADINGNUMBER_H_
#define SENSORNET_LEADINGNUMBER_H_

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace sensornet::internal {

// Takes the whole number at the front of `text`, written as the JSON writer writes one: digits,
// no sign, no leading zero, at most `max`; `text` then starts after it. None (and `text` as it
// was) for anything else.
inline std::optional<std::uint64_t> takeWhole(std::string_view& text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const auto digits = static_cast<std::size_t>(end - text.data());
  if (error != std::errc() || digits == 0 || (digits > 1 && text[0] == '0') || value > max)
    return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace sensornet::internal

#endif  // SENSORNET_LEADINGNUMBER_H_
