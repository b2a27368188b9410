// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_SHORTESTREFERENCE_H_
#define SENSORNET_TESTING_SHORTESTREFERENCE_H_

#include <charconv>
#include <string>

#include "src/NumberText.h"

// The two writers of a shortest round-trip text side by side: the library's std::to_chars, which
// the tests, the exhaustive run and the fuzzer hold writeShortest to, and writeShortest itself,
// each into a buffer of its own capacity.
namespace sensornet::testing {

inline std::string libraryShortest(double value) {
  char text[64];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

inline std::string ourShortest(double value) {
  char text[kShortestNumberCapacity];
  return {text, writeShortest(text, value)};
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_SHORTESTREFERENCE_H_
