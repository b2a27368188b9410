// SPDX-License-Identifier: MIT
#ifndef SENSORNET_PROGRAM_H_
#define SENSORNET_PROGRAM_H_

#include <array>
#include <string>
#include <string_view>

#include "src/Matching.h"
#include "src/Subscription.h"

namespace sensornet {

// The subscription of the program `sensornet`: node N3 asks for these three criteria, slots 0,
// 1, 2. The feed and the checker take them as their defaults.
inline constexpr std::string_view kProgramSubscriber = "N3";
inline constexpr std::array<std::string_view, 3> kProgramCriteria = {
    "Acceleration > 3", "temperature > 24", "Pressure > 33"};

// Those criteria as the matching takes them.
inline Criteria programCriteria() {
  return {std::string(kProgramCriteria[0]), std::string(kProgramCriteria[1]),
          std::string(kProgramCriteria[2])};
}

// That subscription, associated with `subscriberNode`.
inline Subscription programSubscription(Node& subscriberNode) {
  const Criteria c = programCriteria();
  return {std::string(kProgramSubscriber), subscriberNode, c[0], c[1], c[2]};
}

}  // namespace sensornet

#endif  // SENSORNET_PROGRAM_H_
