// SPDX-License-Identifier: MIT
// The built sensornet-feed with --template: its usage errors, its JSON Lines against records
// computed here from std::mt19937 and the generators' formulas, the instants of both clocks, and
// every example of examples/templates rendered, read back with nlohmann-json and replayed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/CaseName.h"
#include "testing/Process.h"

namespace {

using json = nlohmann::json;
using sensornet::testing::Process;

const std::string kFeed = SENSORNET_FEED_BINARY;
const std::string kExamples = SENSORNET_TEMPLATE_EXAMPLES;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), kFeed);
  Process p(args, "");
  const int status = p.waitFor(std::chrono::seconds(30));
  return {status, p.out, p.err};
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// A template file of this test's own, removed at the end of the test.
class TemplateFile {
 public:
  explicit TemplateFile(const std::string& text)
      : path_(::testing::TempDir() + "sensornet-feed-template-" + std::to_string(getpid()) + "-" +
              std::to_string(counter_++) + ".json") {
    std::ofstream(path_, std::ios::binary) << text;
  }
  TemplateFile(const TemplateFile&) = delete;
  TemplateFile& operator=(const TemplateFile&) = delete;
  ~TemplateFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// uniform(a, b) written out: two outputs, the first the low word, x2 * 2^32 + x1 rounded once to
// a double, divided by 2^64 (exact), kept below 1, then u * (b - a) + a.
double uniformOf(std::mt19937& rng, double a, double b) {
  const double x1 = static_cast<double>(rng());
  const double x2 = static_cast<double>(rng());
  double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
  if (u >= 1.0) u = 1.0 - 0x1p-53;
  return u * (b - a) + a;
}

// std::to_chars' shortest round-trip text, the form of every number without decimals.
std::string shortest(double v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return {text, end};
}

// "2026-12-15T23:33:30.162+03:00": the instant `ms` in local time UTC + 3 h, from gmtime_r.
std::string isoLocal(std::int64_t ms) {
  const std::int64_t local = ms + 3 * 3600 * 1000;
  const std::time_t seconds = static_cast<std::time_t>(local / 1000);
  std::tm tm = {};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+03:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(local % 1000));
  return text;
}

struct UsageCase {
  const char* name;
  std::string document;           // the template file's text
  std::vector<std::string> args;  // besides --template FILE
  // The start of the first line on standard error after "sensornet-feed: error: ", with FILE
  // standing for the template's path.
  std::string error;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class FeedTemplateUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Status 2, the reason on standard error naming the option (and for the file, where in it), and
// nothing on standard output: no record of a template that cannot be made.
TEST_P(FeedTemplateUsageTest, RefusedBeforeAnyRecord) {
  const UsageCase& c = GetParam();
  const TemplateFile file(c.document);
  std::vector<std::string> args = {"--template", file.path(), "--count", "3", "--period", "0"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = run(args);
  EXPECT_TRUE(exitedWith(o.status, 2)) << o.status << " " << o.err;
  EXPECT_EQ(o.out, "");
  std::string expected = "sensornet-feed: error: " + c.error;
  if (const auto at = expected.find("FILE"); at != std::string::npos)
    expected.replace(at, 4, file.path());
  ASSERT_FALSE(lines(o.err).empty());
  EXPECT_EQ(lines(o.err)[0].substr(0, expected.size()), expected) << o.err;
  EXPECT_EQ(lines(o.err).back(), "try --help") << o.err;
}

const std::string kSmall = R"({"t":"{{uniform(0, 1)}}","n":"{{node}}","i":"{{seq}}"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedTemplateUsageTest,
    ::testing::Values(
        UsageCase{
            "not JSON", "{\n  \"a\": 1,\n  oops\n}\n", {}, "--template: FILE: line 3, column 3: "},
        UsageCase{"unknown generator",
                  R"({"a": "{{nope(1)}}"})",
                  {},
                  "--template: FILE: line 1, column 8: `{{nope(1)}}`: "},
        UsageCase{"format csv",
                  kSmall,
                  {"--format", "csv"},
                  "--format: 'csv' with --template: a template's records are JSON Lines"},
        UsageCase{"format text",
                  kSmall,
                  {"--format", "text"},
                  "--format: 'text' with --template: a template's records are JSON Lines"},
        UsageCase{"criterion",
                  kSmall,
                  {"--criterion", "temperature > 20"},
                  "--criterion: with --template: a template's records are not matched"},
        UsageCase{"text over several nodes still refused",
                  kSmall,
                  {"--nodes", "3", "--format", "text"},
                  "--format: 'text' with --template"}),
    sensornet::testing::caseName<UsageCase>);

// A file that is not there: the reader's reason, status 2, nothing written.
TEST(FeedTemplateTest, MissingFileIsAUsageError) {
  const std::string missing = ::testing::TempDir() + "sensornet-feed-no-such-template.json";
  const Outcome o = run({"--template", missing, "--count", "1"});
  EXPECT_TRUE(exitedWith(o.status, 2)) << o.status << " " << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(lines(o.err).at(0).rfind("sensornet-feed: error: --template: " + missing + ": ", 0), 0U)
      << o.err;
}

// Nodes 5 and 6 of seed S, three data sets each, in the schedule's order (round 0 of both, then
// round 1, ...): node j's values are the draws of a std::mt19937 of seed S + j - 1 alone,
// continued from one data set to the next, each record byte for byte the compact document with
// the shortest texts.
TEST(FeedTemplateTest, JsonLinesAreTheNodesOwnDraws) {
  const TemplateFile file(
      "{\n  \"t\": \"{{uniform(0, 1)}}\",\n  \"n\": \"{{node}}\",\n  \"i\": \"{{seq}}\",\n"
      "  \"w\": \"{{uniform(-40, 85)}}\"\n}\n");
  constexpr std::uint32_t kSeed = 4294967295U;  // node 6's seed wraps round to 4
  const Outcome o = run({"--template", file.path(), "--seed", std::to_string(kSeed), "--nodes",
                         "5-6", "--count", "3", "--period", "0", "--clock", "virtual"});
  ASSERT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
  std::mt19937 engines[2] = {std::mt19937(kSeed + 4U), std::mt19937(kSeed + 5U)};
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      const double t = uniformOf(engines[k], 0, 1);
      const double w = uniformOf(engines[k], -40, 85);
      expected += R"({"t":)" + shortest(t) + R"(,"n":"N)" + std::to_string(5 + k) + R"(","i":)" +
                  std::to_string(i) + R"(,"w":)" + shortest(w) + "}\n";
    }
  }
  EXPECT_EQ(o.out, expected);
}

// Under --clock virtual node j's data set i stands for S * 1000 + (i * period + its offset) / 1000
// ms, its offset (j - 1) * period / nodes: with 3 nodes at --period 3, S * 1000 + 3 i + j - 1.
// epoch_ms is that number, time the same instant in local time with its offset.
TEST(FeedTemplateTest, VirtualClockGivesEachNodeItsInstant) {
  const TemplateFile file(
      R"({"e":"{{epoch_ms}}","t":"{{time}}","n":"{{node}}","i":"{{seq}}","s":"at {{epoch_ms}}"})");
  constexpr std::uint32_t kSeed = 1765830810;
  const Outcome o = run({"--template", file.path(), "--seed", std::to_string(kSeed), "--nodes", "3",
                         "--count", "4", "--period", "3", "--clock", "virtual"});
  ASSERT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
  const std::vector<std::string> got = lines(o.out);
  ASSERT_EQ(got.size(), 12U) << o.out;
  for (std::size_t n = 0; n < got.size(); ++n) {
    const std::int64_t i = static_cast<std::int64_t>(n / 3);
    const std::int64_t j = static_cast<std::int64_t>(n % 3) + 1;
    const std::int64_t ms = std::int64_t{kSeed} * 1000 + 3 * i + (j - 1);
    EXPECT_EQ(got[n], R"({"e":)" + std::to_string(ms) + R"(,"t":")" + isoLocal(ms) + R"(","n":"N)" +
                          std::to_string(j) + R"(","i":)" + std::to_string(i) + R"(,"s":"at )" +
                          std::to_string(ms) + R"("})");
  }
}

// Under --clock real each record's instant is the system clock's when its data set is made:
// within the run, in order, and time names the same millisecond as epoch_ms.
TEST(FeedTemplateTest, RealClockStampsEachRecordWhenMade) {
  const TemplateFile file(R"({"e":"{{epoch_ms}}","t":"{{time}}"})");
  const auto msNow = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = msNow();
  const Outcome o = run({"--template", file.path(), "--count", "5", "--period", "20"});
  const std::int64_t after = msNow();
  ASSERT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
  const std::vector<std::string> got = lines(o.out);
  ASSERT_EQ(got.size(), 5U) << o.out;
  std::int64_t last = before;
  for (const std::string& line : got) {
    const json record = json::parse(line);
    const std::int64_t ms = record.at("e").get<std::int64_t>();
    EXPECT_GE(ms, last);
    EXPECT_LE(ms, after);
    EXPECT_EQ(record.at("t").get<std::string>(), isoLocal(ms));
    last = ms;
  }
  // Paced 20 ms apart on the steady clock: the five instants span at least 80 ms.
  EXPECT_GE(last - json::parse(got[0]).at("e").get<std::int64_t>(), 79);
}

// A shard of a templated fleet makes its nodes' records as the whole fleet does: --shard 1/2 of
// nodes 1-5 is nodes 4 and 5, each line the same bytes as in the run of all five.
TEST(FeedTemplateTest, ShardMakesItsNodesAsTheFleetDoes) {
  const TemplateFile file(R"({"n":"{{node}}","i":"{{seq}}","w":"{{walk(0, 1, -5, 5)}}"})");
  const std::vector<std::string> fleet = {"--template", file.path(), "--seed",  "88",
                                          "--nodes",    "5",         "--count", "3",
                                          "--period",   "0",         "--clock", "virtual"};
  const Outcome whole = run(fleet);
  std::vector<std::string> shardArgs = fleet;
  shardArgs.insert(shardArgs.end(), {"--shard", "1/2"});
  const Outcome part = run(shardArgs);
  ASSERT_TRUE(exitedWith(whole.status, 0)) << whole.err;
  ASSERT_TRUE(exitedWith(part.status, 0)) << part.err;
  std::string expected;
  for (const std::string& line : lines(whole.out))
    if (line.find(R"("n":"N4")") != std::string::npos ||
        line.find(R"("n":"N5")") != std::string::npos)
      expected += line + "\n";
  EXPECT_EQ(part.out, expected);
  EXPECT_EQ(lines(part.out).size(), 6U);
}

// The report of a templated run names the template's file and no subscription: its records are
// not matched.
TEST(FeedTemplateTest, ReportNamesTheTemplateAndNoCriteria) {
  const TemplateFile file(kSmall);
  const std::string report =
      ::testing::TempDir() + "sensornet-feed-template-report-" + std::to_string(getpid()) + ".html";
  const Outcome o =
      run({"--template", file.path(), "--count", "2", "--period", "0", "--report", report});
  ASSERT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
  EXPECT_EQ(lines(o.out).size(), 2U);
  std::ifstream in(report);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(report.c_str());
  EXPECT_NE(html.find("--template"), std::string::npos);
  EXPECT_NE(html.find(file.path()), std::string::npos);
  EXPECT_EQ(html.find("criterion"), std::string::npos);
}

// What an example's record holds at one place: its type and, for numbers, its bounds; `drawn`
// when the value comes from the engine alone (not from the node's name, seq or instant), so
// that node j of seed S and node 1 of seed S + j - 1 agree on it.
enum class Type { kNumber, kInteger, kString, kBool };
struct Field {
  std::string pointer;  // a JSON pointer, "/gps/latitude"
  Type type;
  bool drawn = true;
  double min = 0;
  double max = 0;
  std::vector<std::string> texts = {};  // a string's allowed values; empty: any
  int decimals = -1;                    // a number written with exactly this many decimals
};

struct ExampleCase {
  const char* name;
  std::string file;  // under examples/templates
  std::vector<Field> fields;
};

void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.file; }

class FeedTemplateExampleTest : public ::testing::TestWithParam<ExampleCase> {};

// How many digits follow the point in the raw text of the first number `key` of `line`: 0
// without a point, -1 in scientific notation, -2 when there is no such number.
int decimalsOf(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return -2;
  std::size_t end = at + marker.size();
  while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') ++end;
  const std::string number = line.substr(at + marker.size(), end - at - marker.size());
  if (number.find_first_of("eE") != std::string::npos) return -1;
  const std::size_t point = number.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(number.size() - point - 1);
}

// Two nodes, three data sets each: every line one JSON object with the example's fields, of their
// types and within their bounds; a second run the same bytes; node 2 of seed S the drawn values
// of node 1 of seed S + 1.
TEST_P(FeedTemplateExampleTest, RendersItsFieldsReplayably) {
  const ExampleCase& c = GetParam();
  const std::string path = kExamples + "/" + c.file;
  constexpr std::uint32_t kSeed = 20261217;
  const std::vector<std::string> common = {"--template", path, "--count", "3",
                                           "--period",   "0",  "--clock", "virtual"};
  auto args = [&](std::uint32_t seed, const std::string& nodes) {
    std::vector<std::string> a = common;
    a.insert(a.end(), {"--seed", std::to_string(seed), "--nodes", nodes});
    return a;
  };
  const Outcome first = run(args(kSeed, "2"));
  ASSERT_TRUE(exitedWith(first.status, 0)) << first.status << " " << first.err;
  const std::vector<std::string> got = lines(first.out);
  ASSERT_EQ(got.size(), 6U) << first.out;
  std::vector<json> records;
  for (const std::string& line : got) {
    SCOPED_TRACE(line);
    const json record = json::parse(line);  // throws, failing the test, on anything but JSON
    ASSERT_TRUE(record.is_object());
    for (const Field& f : c.fields) {
      SCOPED_TRACE(f.pointer);
      ASSERT_TRUE(record.contains(json::json_pointer(f.pointer)));
      const json& v = record.at(json::json_pointer(f.pointer));
      switch (f.type) {
        case Type::kNumber:
        case Type::kInteger:
          ASSERT_TRUE(f.type == Type::kNumber ? v.is_number() : v.is_number_integer());
          EXPECT_GE(v.get<double>(), f.min);
          EXPECT_LE(v.get<double>(), f.max);
          if (f.decimals >= 0) {
            const std::string key = f.pointer.substr(f.pointer.rfind('/') + 1);
            EXPECT_EQ(decimalsOf(line, key), f.decimals);
          }
          break;
        case Type::kString:
          ASSERT_TRUE(v.is_string());
          if (!f.texts.empty()) {
            const std::set<std::string> allowed(f.texts.begin(), f.texts.end());
            EXPECT_TRUE(allowed.count(v.get<std::string>()) == 1) << v;
          }
          break;
        case Type::kBool:
          EXPECT_TRUE(v.is_boolean());
          break;
      }
    }
    records.push_back(record);
  }
  const Outcome again = run(args(kSeed, "2"));
  EXPECT_EQ(again.out, first.out);

  const Outcome alone = run(args(kSeed + 1, "1"));
  ASSERT_TRUE(exitedWith(alone.status, 0)) << alone.err;
  const std::vector<std::string> aloneLines = lines(alone.out);
  ASSERT_EQ(aloneLines.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const json node2 = records[2 * i + 1];
    const json node1 = json::parse(aloneLines[i]);
    for (const Field& f : c.fields) {
      if (!f.drawn) continue;
      EXPECT_EQ(node2.at(json::json_pointer(f.pointer)), node1.at(json::json_pointer(f.pointer)))
          << "data set " << i << " " << f.pointer;
    }
  }
}

const Field kNode(const std::string& pointer, const std::string& prefix) {
  return {pointer, Type::kString, false, 0, 0, {prefix + "N1", prefix + "N2"}};
}

// The bounds are the generators' own: a walk stays within [min, max], int(a, b) within [a, b],
// uniform within [a, b], a sine within offset +- (amplitude + noise), and normal(mean, sd)
// within 9 sd (Box-Muller from 53-bit uniforms reaches 8.6 sd at most).
INSTANTIATE_TEST_SUITE_P(
    Examples, FeedTemplateExampleTest,
    ::testing::Values(
        ExampleCase{"environment sensor",
                    "environment-sensor.json",
                    {kNode("/device", "env-"),
                     {"/temperature", Type::kNumber, true, 15, 30, {}, 1},
                     {"/humidity", Type::kNumber, true, 20, 80, {}, 1},
                     {"/pressure", Type::kNumber, true, 980, 1040, {}, 2},
                     {"/battery", Type::kInteger, true, 80, 100},
                     {"/linkquality", Type::kInteger, true, 60, 255},
                     {"/units/temperature",
                      Type::kString,
                      true,
                      0,
                      0,
                      {"\xc2\xb0"
                       "C"}},
                     {"/units/pressure", Type::kString, true, 0, 0, {"hPa"}},
                     {"/time", Type::kString, false}}},
        ExampleCase{"energy meter",
                    "energy-meter.json",
                    {kNode("/meter", "meter-"),
                     {"/seq", Type::kInteger, false, 0, 2},
                     {"/epoch_ms", Type::kInteger, false, 20261217000.0, 20261219000.0},
                     {"/power_w", Type::kNumber, false, 350, 3650, {}, 1},
                     {"/voltage_v", Type::kNumber, true, 230 - 9 * 1.5, 230 + 9 * 1.5, {}, 1},
                     {"/current_a", Type::kNumber, true, 0, 16, {}, 2},
                     {"/frequency_hz", Type::kNumber, true, 49.8, 50.2, {}, 3},
                     {"/power_factor", Type::kNumber, true, 0.85, 1, {}, 3},
                     {"/tariff", Type::kString, true, 0, 0, {"day", "night"}},
                     {"/counters/readings", Type::kInteger, false, 0, 2},
                     {"/counters/pulses", Type::kInteger, true, 0, 1000}}},
        ExampleCase{"vehicle with a GPS track",
                    "vehicle.json",
                    {kNode("/vehicle", "truck-"),
                     {"/seq", Type::kInteger, false, 0, 2},
                     {"/time", Type::kString, false},
                     {"/gps/latitude", Type::kNumber, true, 52.3, 52.7, {}, 6},
                     {"/gps/longitude", Type::kNumber, true, 13.1, 13.7, {}, 6},
                     {"/gps/altitude_m", Type::kNumber, true, 20, 120, {}, 1},
                     {"/gps/satellites", Type::kInteger, true, 4, 14},
                     {"/speed_kmh", Type::kNumber, true, 0, 90, {}, 1},
                     {"/heading_deg", Type::kInteger, true, 0, 359},
                     {"/ignition", Type::kBool, true},
                     {"/fuel_pct", Type::kNumber, true, 0, 100, {}, 1}}},
        ExampleCase{
            "machine with a status and counters",
            "machine.json",
            {kNode("/machine", "press-"),
             {"/status", Type::kString, true, 0, 0, {"running", "idle", "maintenance", "fault"}},
             {"/cycles", Type::kInteger, false, 0, 2},
             {"/parts_ok", Type::kInteger, true, 0, 12},
             {"/parts_rejected", Type::kInteger, true, 0, 1},
             {"/spindle_rpm", Type::kNumber, true, 1200 - 9 * 25, 1200 + 9 * 25, {}, 0},
             {"/oil_temperature", Type::kNumber, true, 40, 90, {}, 1},
             {"/vibration_mm_s", Type::kNumber, true, 0.5, 4.5, {}, 2},
             {"/door_open", Type::kBool, true},
             {"/epoch_ms", Type::kInteger, false, 20261217000.0, 20261219000.0},
             {"/label", Type::kString, false}}}),
    sensornet::testing::caseName<ExampleCase>);

}  // namespace
