// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_CHECKERREADY_H_
#define SENSORNET_TESTING_CHECKERREADY_H_

#include <chrono>
#include <string>

#include "Process.h"

namespace sensornet::testing {

// Waits (within `bound`) until `process` has written `text` on its standard error; false when it
// ended first or the bound passed.
inline bool awaitSaid(Process& process, const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.err.find(text) != std::string::npos) return true;
    if (!process.running()) return false;
    process.readFor(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits (within 15 s) until a live checker says that its subscription is in place: from then on
// nothing published to its topics is lost to it.
inline bool awaitSubscribed(Process& checker) {
  return awaitSaid(checker, "sensornet-check: subscribed to ", std::chrono::seconds(15));
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_CHECKERREADY_H_
