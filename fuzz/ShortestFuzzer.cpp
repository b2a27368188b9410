// SPDX-License-Identifier: MIT
// Reads the input as doubles, eight little-endian bytes each (a short tail padded with zeros),
// and writes each both ways: writeShortest against std::to_chars, writeGeneral6 (which takes its
// digits from the same decimal) against printf's "%.6g". Any difference is a finding, as is a
// decimal that does not read back as its double.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/NumberText.h"
#include "src/ShortestDecimal.h"

namespace {

using namespace sensornet;

void check(double v) {
  char ours[kShortestNumberCapacity];
  char reference[64];
  const auto length = static_cast<std::size_t>(writeShortest(ours, v) - ours);
  const auto referenceLength = static_cast<std::size_t>(
      std::to_chars(reference, reference + sizeof reference, v).ptr - reference);
  if (length != referenceLength || std::memcmp(ours, reference, length) != 0) std::abort();

  char general[kGeneralNumberCapacity];
  const auto generalLength = static_cast<std::size_t>(writeGeneral6(general, v) - general);
  const int n = std::snprintf(reference, sizeof reference, "%.6g", v);
  if (static_cast<std::size_t>(n) != generalLength ||
      std::memcmp(general, reference, generalLength) != 0) {
    std::abort();
  }

  if (!std::isfinite(v) || v == 0) return;
  const ShortestDecimal d = shortestDecimal(v);
  std::snprintf(reference, sizeof reference, "%llue%d", static_cast<unsigned long long>(d.digits),
                d.exponent);
  if (d.digits % 10 == 0 || std::strtod(reference, nullptr) != std::fabs(v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 8) {
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, data + at, size - at < 8 ? size - at : 8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[i];
    check(std::bit_cast<double>(bits));
  }
  return 0;
}
