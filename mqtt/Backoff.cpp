// SPDX-License-Identifier: MIT
#include "mqtt/Backoff.h"

#include <algorithm>
#include <cmath>

namespace sensornet::mqtt {
namespace {

constexpr std::chrono::milliseconds kFirstStep{1000};
constexpr std::chrono::milliseconds kLongestStep{30000};
// 2^5 s = 32 s is past the longest step already: no shift beyond it, so no overflow at any
// attempt.
constexpr unsigned kLastDoubling = 5;

}  // namespace

std::chrono::milliseconds backoffStep(unsigned attempt) {
  const unsigned doublings = attempt < kLastDoubling ? attempt : kLastDoubling;
  const std::chrono::milliseconds step = kFirstStep * (1U << doublings);
  return std::min(step, kLongestStep);
}

std::chrono::milliseconds backoffDelay(unsigned attempt, double draw) {
  const long long step = backoffStep(attempt).count();
  const long long half = step / 2;  // every step is an even number of milliseconds
  return std::chrono::milliseconds(half + std::llround(draw * static_cast<double>(step - half)));
}

}  // namespace sensornet::mqtt
