// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <random>
#include <utility>

#include "src/Generation.h"
#include "src/Program.h"
#include "src/Report.h"
#include "testing/NotificationProbe.h"
#include "testing/RecordingBuffer.h"

namespace {

using namespace sensornet::testing;

// One generation: time stamp, 1212 real and 16 integer draws, the node names.
void BM_Generation(benchmark::State& state) {
  Notification record;
  std::mt19937 rng(5489);
  for (auto _ : state) {
    record.generate(rng);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Generation);

class Publishing {
 public:
  explicit Publishing(sensornet::Criteria c) : criteria(std::move(c)) {
    std::mt19937 rng(5489);
    data.generate(rng);
  }
  const sensornet::Criteria criteria;
  Notification data;
  NullStream out;
};

// The matching phase with the program's criteria on the first data set of seed 5489, which finds
// an acceleration value above 3 early.
void BM_MatchingProgramCriteria(benchmark::State& state) {
  Publishing p(sensornet::programCriteria());
  for (auto _ : state) NotificationProbe::match("N3", p.criteria, p.data, p.out);
}
BENCHMARK(BM_MatchingProgramCriteria);

// The worst case: every qualifying rule scans all its samples and none matches.
void BM_MatchingFullScan(benchmark::State& state) {
  Publishing p({"Acceleration > 100", "temperature >= 100", "Pressure <= 0"});
  for (auto _ : state) NotificationProbe::match("N3", p.criteria, p.data, p.out);
}
BENCHMARK(BM_MatchingFullScan);

// A whole publication: the report (1212 number conversions, 910 flush points) and the matching.
void BM_Publication(benchmark::State& state) {
  Publishing p(sensornet::programCriteria());
  for (auto _ : state) sensornet::writePublication(p.out, p.data, "N3", p.criteria);
  state.SetBytesProcessed(static_cast<std::int64_t>(p.out.buffer.byteCount));
}
BENCHMARK(BM_Publication);

}  // namespace
