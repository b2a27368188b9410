// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_CHECKERREADY_H_
#define SENSORNET_TESTING_CHECKERREADY_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/Process.h"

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

// A checker's --json summary: the last line of its standard output, parsed; a discarded value
// when there is none or it is no JSON.
inline nlohmann::ordered_json summaryOf(const Process& checker) {
  const std::string& out = checker.out;
  const std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t begin = out.rfind('\n', end);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return nlohmann::ordered_json::parse(out.substr(from, end + 1 - from), nullptr,
                                       /*allow_exceptions=*/false);
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_CHECKERREADY_H_
