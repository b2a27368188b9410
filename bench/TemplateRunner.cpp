// SPDX-License-Identifier: MIT
// Makes COUNT data sets of node N1 of seed 1 on the virtual clock two ways: the built-in record
// (Notification::generate, then appendJsonRecord as sensornet-feed --criterion xxxx writes it,
// both as bench/CostRunner.cpp counts them) and the record of a template of 1,200 uniform(a, b)
// values (RecordTemplate::render on the node's TemplateState). Both are made for every data set
// whatever PART names; under callgrind --collect-atstart=no only PART is counted (client requests
// toggle the collection around it), so the difference between two values of COUNT gives the cost
// of one data set. Outside valgrind the requests do nothing.
//
// The template is one JSON array of 1,200 expressions, the built-in record's 1,200 samples in
// its order and with its ranges: 300 of uniform(-9.81, 9.81) (acceleration), 300 of
// uniform(25, 65) (magnetometer), 100 each of uniform(-89.2, 56.7), uniform(25000, 108480) and
// uniform(0, 100) (temperature, pressure, humidity), 300 of uniform(-3.14, 3.14) (gyroscope). The
// same ranges give the same spread of written digits, and an array puts one comma between two
// values, so the figure is the drawing and writing of values (an object would add a copied key
// of several bytes to each value, which the built-in record's sample arrays do not have).
//
// Every data set's template record is checked (uncounted): 1,200 numbers in one array, each in its
// range (a template that rendered fewer values would make a figure per value that is wrong). Exit 1
// when it is not, 2 on a usage error.
// Usage: sensornet_template_costs template|builtin|document COUNT (document: write the template
// to standard output and make nothing).
#include <valgrind/callgrind.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/Fleet.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Mt19937.h"
#include "src/Notification.h"
#include "src/Program.h"
#include "templates/RecordTemplate.h"

namespace {

enum class Part { kTemplate, kBuiltIn };

struct Range {
  const char* lower;
  const char* upper;
  double a;
  double b;
  int values;
};

// The built-in record's sample tables in their order (src/Generation.h): 1,200 values.
constexpr std::array<Range, 6> kRanges{{{"-9.81", "9.81", -9.81, 9.81, 300},
                                        {"25", "65", 25, 65, 300},
                                        {"-89.2", "56.7", -89.2, 56.7, 100},
                                        {"25000", "108480", 25000, 108480, 100},
                                        {"0", "100", 0, 100, 100},
                                        {"-3.14", "3.14", -3.14, 3.14, 300}}};
constexpr int kValues = 1200;

std::string templateDocument() {
  std::string doc = "[";
  for (const Range& r : kRanges) {
    for (int i = 0; i < r.values; ++i) {
      if (doc.size() > 1) doc += ",\n";
      doc += "\"{{uniform(";
      doc += r.lower;
      doc += ", ";
      doc += r.upper;
      doc += ")}}\"";
    }
  }
  doc += "]\n";
  return doc;
}

// Whether `record` is one JSON array of kValues numbers, each inside its range [a, b].
bool holdsTheValues(std::string_view record) {
  if (record.size() < 2 || record.front() != '[' || record.back() != ']') return false;
  const char* at = record.data() + 1;
  const char* const end = record.data() + record.size() - 1;
  int n = 0;
  for (const Range& r : kRanges) {
    for (int i = 0; i < r.values; ++i, ++n) {
      if (n > 0) {
        if (at == end || *at != ',') return false;
        ++at;
      }
      double v = 0;
      const auto parsed = std::from_chars(at, end, v);
      if (parsed.ec != std::errc() || v < r.a || v > r.b) return false;
      at = parsed.ptr;
    }
  }
  return n == kValues && at == end;
}

// Runs `step`, counted when `part` is the one measured.
template <class Step>
void counted(Part part, Part measured, Step&& step) {
  if (part == measured) CALLGRIND_TOGGLE_COLLECT;
  step();
  if (part == measured) CALLGRIND_TOGGLE_COLLECT;
}

}  // namespace

int main(int argc, char** argv) {
  using sensornet::templates::RecordTemplate;
  if (argc != 3) return 2;
  const std::string_view name = argv[1];
  const std::string document = templateDocument();
  if (name == "document") {
    std::fwrite(document.data(), 1, document.size(), stdout);
    return 0;
  }
  Part measured = Part::kTemplate;
  if (name == "builtin") {
    measured = Part::kBuiltIn;
  } else if (name != "template") {
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);

  sensornet::templates::TemplateError error;
  const std::optional<RecordTemplate> record = RecordTemplate::parse(document, error);
  if (!record) {
    std::fprintf(stderr, "sensornet_template_costs: the template is refused: %s\n",
                 error.message().c_str());
    return 1;
  }

  constexpr std::uint32_t kSeed = 1;
  constexpr std::uint32_t kNode = 1;
  const sensornet::Criteria criteria{"xxxx", "", ""};  // matches nothing, as in the feed's runs
  Notification data;
  sensornet::Mt19937 rng(sensornet::fleet::nodeSeed(kSeed, kNode));
  sensornet::templates::TemplateState state =
      record->start(sensornet::fleet::nodeSeed(kSeed, kNode));
  std::string builtIn;
  std::string rendered;
  std::uint64_t bytes = 0;  // what was written, so that no step is optimized away
  for (long i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint64_t>(i);
    const DateTime::ClockReading reading = sensornet::virtualClockReading(kSeed, index, 0);
    builtIn.clear();
    // The built-in record's two parts as cost-bench counts them; the match between them is
    // neither.
    counted(Part::kBuiltIn, measured, [&] { data.generate(rng, reading); });
    const std::optional<sensornet::Match> match = sensornet::findMatch(criteria, data);
    counted(Part::kBuiltIn, measured, [&] {
      sensornet::appendJsonRecord(builtIn, index, kSeed, "N1", data, sensornet::kProgramSubscriber,
                                  criteria, match);
    });
    const sensornet::templates::RecordContext context{kNode, index,
                                                      sensornet::templates::instantMs(reading)};
    counted(Part::kTemplate, measured, [&] { record->render(rendered, state, context); });
    if (!holdsTheValues(rendered)) {
      std::fprintf(stderr,
                   "sensornet_template_costs: the template's record is not %d values "
                   "in their ranges\n",
                   kValues);
      return 1;
    }
    bytes += builtIn.size() + rendered.size();
  }
  return bytes == 0 && count > 0 ? 1 : 0;
}
