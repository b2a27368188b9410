// SPDX-License-Identifier: MIT
// A hundred million random bit patterns through writeShortest and std::to_chars: 10 s on one
// core here, under load (label `exhaustive`, outside the unit loop and the sanitizer runs).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>

#include "testing/ShortestReference.h"

namespace {

using sensornet::testing::libraryShortest;
using sensornet::testing::ourShortest;

TEST(ShortestExhaustiveTest, HundredMillionRandomBitPatterns) {
  std::mt19937_64 rng(100000000);
  char ours[sensornet::kShortestNumberCapacity];
  char library[64];
  for (int i = 0; i < 100000000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // Compared in place: building strings would double the run.
    const char* const oursEnd = sensornet::writeShortest(ours, v);
    const char* const libraryEnd = std::to_chars(library, library + sizeof library, v).ptr;
    if (std::string_view(ours, static_cast<std::size_t>(oursEnd - ours)) !=
        std::string_view(library, static_cast<std::size_t>(libraryEnd - library))) {
      FAIL() << std::hexfloat << v << ": " << ourShortest(v) << " where std::to_chars writes "
             << libraryShortest(v) << " (pattern " << i << ")";
    }
  }
}

}  // namespace
