// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_BACKOFF_H_
#define SENSORNET_MQTT_BACKOFF_H_

#include <chrono>

namespace sensornet::mqtt {

// The step of reconnection attempt `attempt` (0: the first after a loss or a failed start):
// 2^attempt s, at most 30 s (1, 2, 4, 8, 16, 30, 30 ... s).
std::chrono::milliseconds backoffStep(unsigned attempt);

// The delay before reconnection attempt `attempt`: uniform from half its step to all of it, by
// `draw`, a random draw from [0, 1] (0: half the step, 1: the whole step), rounded to the
// millisecond. Many clients lost at one instant so come back spread over half a step instead of
// all at once. Pure: the caller draws. REQUIRES: 0 <= draw <= 1.
std::chrono::milliseconds backoffDelay(unsigned attempt, double draw);

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_BACKOFF_H_
