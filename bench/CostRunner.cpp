// SPDX-License-Identifier: MIT
// Makes COUNT data sets as sensornet-feed --seed 1 --period 0 --clock virtual --criterion xxxx
// makes them (one Mt19937 seeded 1, data set i stamped with the virtual clock reading i), and for
// each the JSON Lines record the feed writes for node N1 and the 1200 CSV rows. Each step is done
// for every data set whatever PART names; under callgrind --collect-atstart=no only PART is
// counted (client requests toggle the collection around it), so the difference between two values
// of COUNT gives the cost of that part for one data set. Outside valgrind the requests do nothing.
// Usage: sensornet_costs generation|jsonl|csv COUNT
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/Csv.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Mt19937.h"
#include "src/Notification.h"
#include "src/Program.h"

namespace {

enum class Part { kGeneration, kJsonLines, kCsv };

// Runs `step`, counted when `part` is the one measured.
template <class Step>
void counted(Part part, Part measured, Step&& step) {
  if (part == measured) CALLGRIND_TOGGLE_COLLECT;
  step();
  if (part == measured) CALLGRIND_TOGGLE_COLLECT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view name = argv[1];
  Part measured = Part::kGeneration;
  if (name == "jsonl") {
    measured = Part::kJsonLines;
  } else if (name == "csv") {
    measured = Part::kCsv;
  } else if (name != "generation") {
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);

  constexpr std::uint32_t kSeed = 1;
  const sensornet::Criteria criteria{"xxxx", "", ""};  // matches nothing, as in the feed's runs
  Notification data;
  sensornet::Mt19937 rng(kSeed);
  std::string record;
  std::string rows;
  std::uint64_t bytes = 0;  // what was written, so that no step is optimized away
  for (long i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint64_t>(i);
    counted(Part::kGeneration, measured,
            [&] { data.generate(rng, sensornet::virtualClockReading(kSeed, index, 0)); });
    const std::optional<sensornet::Match> match = sensornet::findMatch(criteria, data);
    record.clear();
    counted(Part::kJsonLines, measured, [&] {
      sensornet::appendJsonRecord(record, index, kSeed, "N1", data, sensornet::kProgramSubscriber,
                                  criteria, match);
    });
    record += '\n';
    rows.clear();
    counted(Part::kCsv, measured,
            [&] { sensornet::appendCsvRows(rows, index, data, sensornet::CsvLineEnd::kLf); });
    bytes += record.size() + rows.size();
  }
  return bytes == 0 && count > 0 ? 1 : 0;
}
