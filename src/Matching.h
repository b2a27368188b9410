// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MATCHING_H_
#define SENSORNET_MATCHING_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/FlushPointWriter.h"
#include "src/Notification.h"

namespace sensornet {

// The criteria matching: eighteen rules, each a quantity (acceleration, temperature, pressure)
// and a comparison, tried in a fixed order against the three criteria texts of a subscription.
// A criterion qualifies for a rule when it holds the quantity's name (either case may start it)
// and the rule's operator; its threshold is read after the operator by the standard decimal
// conversion. The first sample value that satisfies a qualifying criterion is the match.

enum class Quantity { kAcceleration, kTemperature, kPressure };

// "acceleration", "temperature" or "pressure".
std::string_view quantityName(Quantity q);

struct Match {
  std::size_t rule;  // 0 to 17, in the order of the rule table
  std::size_t slot;  // the criterion: 0, 1 or 2
  Quantity quantity;
  std::size_t sample;  // 0-based; the publication line shows sample + 1
  double value;
};

using Criteria = std::array<std::string, 3>;

// The first match of `criteria` in `data`, in the order rule, then slot, then sample, then axis;
// none when no sample value satisfies a qualifying criterion. A criterion whose threshold cannot
// be read (nothing after the operator, no number there, or a value outside the range of a double)
// is passed over for that rule.
// REQUIRES: `data` is not generated into meanwhile.
std::optional<Match> findMatch(const Criteria& criteria, const Notification& data);

// The publication line of `match`, which `findMatch(criteria, ...)` returned:
// "Notification published to <subscriber> with criteria <criterion>\n<Quantity> in sample <k>
// :<value>" and an end of line (newline and flush).
void writePublicationLine(FlushPointWriter& w, std::string_view subscriber,
                          const Criteria& criteria, const Match& match);

}  // namespace sensornet

#endif  // SENSORNET_MATCHING_H_
