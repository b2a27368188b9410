// SPDX-License-Identifier: MIT
// Writes a fixed set of doubles ROUNDS times as shortest round-trip texts, by writeShortest
// ("ours") or by std::to_chars ("library"): the 1,200 sample values of each of 8 generated data
// sets ("feed", the values the feed writes) or 9,600 random bit patterns ("bits"). Under
// callgrind the difference between two values of ROUNDS gives the cost of one double.
// Usage: sensornet_shortest ours|library feed|bits ROUNDS
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "src/Generation.h"
#include "src/NumberText.h"
#include "testing/NotificationProbe.h"

namespace {

using sensornet::testing::NotificationProbe;

std::vector<double> feedValues() {
  std::vector<double> values;
  Notification record;
  std::mt19937 rng(1);
  for (int i = 0; i < 8; ++i) {
    record.generate(rng);
    for (auto* table :
         {&NotificationProbe::acceleration(record), &NotificationProbe::magnetometer(record),
          &NotificationProbe::gyroscope(record)}) {
      for (const auto& sample : *table) values.insert(values.end(), sample.begin(), sample.end());
    }
    for (auto* table :
         {&NotificationProbe::temperature(record), &NotificationProbe::pressure(record),
          &NotificationProbe::humidity(record)}) {
      values.insert(values.end(), table->begin(), table->end());
    }
  }
  return values;
}

std::vector<double> randomBits() {
  std::vector<double> values;
  std::mt19937_64 rng(1);
  while (values.size() < 9600) {
    const std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (v == v && v - v == 0) values.push_back(v);  // finite: both writers' real work
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool ours = std::string_view(argv[1]) == "ours";
  const std::vector<double> values =
      std::string_view(argv[2]) == "bits" ? randomBits() : feedValues();
  const long rounds = std::strtol(argv[3], nullptr, 10);
  char text[64];
  std::uint64_t sum = 0;  // the lengths, so that no conversion is optimized away
  for (long r = 0; r < rounds; ++r) {
    for (const double v : values) {
      const char* const end =
          ours ? sensornet::writeShortest(text, v) : std::to_chars(text, text + sizeof text, v).ptr;
      sum += static_cast<std::uint64_t>(end - text) + static_cast<unsigned char>(text[0]);
    }
  }
  return sum == 0 ? 1 : 0;
}
