// SPDX-License-Identifier: MIT
// Builds a subscription (subscriber ID and three criteria) and a data set (every sample table)
// from arbitrary bytes, then publishes: the report with any double (NaN, infinities, subnormals)
// and the matching with any criteria text. A crash, a sanitizer report, a malformed publication
// line or a number text other than printf's is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/Generation.h"
#include "src/NumberText.h"
#include "src/Report.h"
#include "testing/NotificationProbe.h"
#include "testing/RecordingBuffer.h"

namespace {

using namespace sensornet::testing;
using namespace sensornet;

// Fills a table from the given doubles, repeating them when there are fewer than the table holds.
template <class Table>
void fillFrom(Table& table, const std::vector<double>& values, std::size_t& next) {
  for (auto& entry : table) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, double>) {
      entry = values[next++ % values.size()];
    } else {
      for (double& v : entry) v = values[next++ % values.size()];
    }
  }
}

// One generated record for the whole run; each input overwrites its sample tables.
Notification& record() {
  static Notification r;
  static const bool generated = [] {
    std::mt19937 rng(5489);
    r.generate(rng);
    return true;
  }();
  static_cast<void>(generated);
  return r;
}

// The line names the subscriber, one of the three criteria exactly, a quantity and a sample.
bool wellFramed(const std::string& text, const std::string& id, const Criteria& criteria) {
  const std::string head = "Notification published to " + id + " with criteria ";
  if (text.compare(0, head.size(), head) != 0 || text.back() != '\n') return false;
  for (const std::string& c : criteria) {
    for (const char* label :
         {"\nAcceleration in sample ", "\nTemperature in sample ", "\nPressure in sample "}) {
      const std::string start = head + c + label;
      if (text.compare(0, start.size(), start) == 0) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Notification& dataSet = record();

  FuzzedDataProvider in(data, size);
  const std::string id = in.ConsumeRandomLengthString(64);
  const Criteria criteria = {in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64),
                             in.ConsumeRandomLengthString(64)};
  std::vector<double> values;
  while (in.remaining_bytes() >= sizeof(double) && values.size() < 600) {
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(sizeof(double));
    double v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    values.push_back(v);
  }
  if (values.empty()) values.push_back(0.0);

  // Every value's text agrees with printf's.
  for (const double v : values) {
    char fast[kGeneralNumberCapacity];
    char reference[64];
    const std::size_t length = static_cast<std::size_t>(writeGeneral6(fast, v) - fast);
    const int n = std::snprintf(reference, sizeof reference, "%.6g", v);
    if (static_cast<std::size_t>(n) != length || std::memcmp(fast, reference, length) != 0) {
      std::abort();
    }
  }

  std::size_t next = 0;
  fillFrom(NotificationProbe::acceleration(dataSet), values, next);
  fillFrom(NotificationProbe::temperature(dataSet), values, next);
  fillFrom(NotificationProbe::pressure(dataSet), values, next);
  fillFrom(NotificationProbe::magnetometer(dataSet), values, next);
  fillFrom(NotificationProbe::humidity(dataSet), values, next);
  fillFrom(NotificationProbe::gyroscope(dataSet), values, next);

  // The matching phase alone, with its line checked against its fixed frame.
  std::ostringstream line;
  NotificationProbe::match(id, criteria, dataSet, line);
  const std::string text = line.str();
  if (!text.empty() && !wellFramed(text, id, criteria)) std::abort();

  // The whole publication, report included.
  NullStream out;
  writePublication(out, dataSet, id, criteria);
  return 0;
}
