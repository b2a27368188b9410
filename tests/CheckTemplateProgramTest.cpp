// SPDX-License-Identifier: MIT
// The built sensornet-check --template on captures of a templated fleet: the lines rendered here
// by the template library in the order the feed writes its standard output (round 0 of every
// node, then round 1, ...), whole, doctored (found at its JSON path) and refused on the command
// line. The summaries are read back with nlohmann-json.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "templates/RecordTemplate.h"
#include "testing/CaseName.h"
#include "testing/CheckerReady.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

constexpr std::uint32_t kSeed = 77;
constexpr std::uint32_t kNodes = 3;
constexpr std::uint64_t kCount = 5;
constexpr const char* kVehicle =
    R"({"vehicle": "{{node}}", "at": "{{time}}",
  "gps": {"lat": "{{walk(48.1, 0.001, -90, 90, 6)}}", "lon": "{{walk(11.5, 0.001, -180, 180, 6)}}"},
  "speed": "{{uniform(0, 130, 1)}}"})";
constexpr const char* kMachine =
    R"({"status": "{{choice(\"idle\", \"run\", \"fault\")}}", "count": "{{int(0, 1000)}}",
  "temp": "{{sine(60, 5, 40, 0.5, 2)}}"})";

class Directory {
 public:
  Directory() {
    char name[] = "/tmp/sensornet-template-check-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~Directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string path_;
};

// The capture of `document` for kNodes nodes of kCount data sets under the virtual clock of a
// 1000 ms period: node j's data set i at kSeed * 1000 + i * 1000 + (j - 1) * 1000 / kNodes ms.
std::vector<std::string> captureOf(const char* document) {
  templates::TemplateError error;
  const std::optional<templates::RecordTemplate> t =
      templates::RecordTemplate::parse(document, error);
  EXPECT_TRUE(t) << error.message();
  if (!t) return {};
  std::vector<templates::TemplateState> states;
  for (std::uint32_t node = 1; node <= kNodes; ++node) states.push_back(t->start(kSeed + node - 1));
  std::vector<std::string> lines;
  for (std::uint64_t seq = 0; seq < kCount; ++seq)
    for (std::uint32_t node = 1; node <= kNodes; ++node) {
      const std::int64_t ms = std::int64_t{kSeed} * 1000 + static_cast<std::int64_t>(seq) * 1000 +
                              (node - 1) * 1000 / kNodes;
      std::string out;
      t->render(out, states[node - 1], {node, seq, ms});
      lines.push_back(out);
    }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> checkArguments(const std::string& templateFile,
                                        const std::vector<std::string>& more) {
  std::vector<std::string> a = {SENSORNET_CHECK_BINARY,
                                "--template",
                                templateFile,
                                "--seed",
                                std::to_string(kSeed),
                                "--nodes",
                                std::to_string(kNodes),
                                "--count",
                                std::to_string(kCount),
                                "--clock",
                                "virtual",
                                "--period",
                                "1000"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

int run(Process& p) {
  p.readFor(20s);
  return p.waitFor(5s);
}

TEST(TemplateCheckProgram, AWholeCaptureIsVerified) {
  Directory dir;
  for (const char* document : {kVehicle, kMachine}) {
    const std::string t = dir.file("t.json", document);
    const std::string capture = dir.file("capture.jsonl", joined(captureOf(document)));
    Process checker(checkArguments(t, {"--json", capture}), "");
    ASSERT_TRUE(exitedWith(run(checker), 0)) << checker.err << checker.out;
    const nlohmann::ordered_json summary = summaryOf(checker);
    ASSERT_TRUE(summary.is_object()) << checker.out;
    EXPECT_EQ(summary["received"], kNodes * kCount);
    EXPECT_EQ(summary["verified"], kNodes * kCount);
    EXPECT_EQ(summary["missing"], 0);
    EXPECT_EQ(summary["corrupt"], 0);
  }
}

// A --result names the template by the SHA-256 of its file's bytes, as sha256sum prints it (a
// version 3 result), so that a merge can tell results of different templates apart.
TEST(TemplateCheckProgram, AResultNamesItsTemplateBySha256) {
  Directory dir;
  const std::string t = dir.file("t.json", kVehicle);
  const std::string capture = dir.file("capture.jsonl", joined(captureOf(kVehicle)));
  const std::string result = dir.file("result.json", "");
  Process checker(checkArguments(t, {"--result", result, capture}), "");
  ASSERT_TRUE(exitedWith(run(checker), 0)) << checker.err << checker.out;
  Process sum({"/usr/bin/sha256sum", t}, "");
  ASSERT_TRUE(exitedWith(run(sum), 0)) << sum.err;
  ASSERT_GE(sum.out.size(), 64U) << sum.out;
  std::ifstream in(result);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(j.is_object()) << "the result is no JSON object";
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["fleet"]["template"], sum.out.substr(0, 64));
  EXPECT_EQ(j["counts"]["verified"], kNodes * kCount);
}

// One latitude moved by a millionth of a degree: the checker fails and names the line, the
// node, the seq and the JSON path with both values (read here from the lines' text).
TEST(TemplateCheckProgram, ADoctoredCaptureIsFoundAtItsPath) {
  Directory dir;
  std::vector<std::string> lines = captureOf(kVehicle);
  ASSERT_EQ(lines.size(), kNodes * kCount);
  const std::size_t k = 7;  // node 2, seq 2
  std::string& line = lines[k];
  const std::size_t at = line.find(R"("lat":)") + 6;
  const std::size_t end = line.find(',', at);
  const std::string original = line.substr(at, end - at);
  std::string forged = original;
  forged.back() = forged.back() == '9' ? '8' : static_cast<char>(forged.back() + 1);
  line.replace(at, end - at, forged);
  const std::string t = dir.file("t.json", kVehicle);
  const std::string capture = dir.file("capture.jsonl", joined(lines));
  Process checker(checkArguments(t, {capture}), "");
  ASSERT_TRUE(exitedWith(run(checker), 1)) << checker.err << checker.out;
  const std::string all = checker.out + checker.err;
  EXPECT_NE(all.find("N2 seq 2: differs at $.gps.lat: expected " + original + ", got " + forged),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("line " + std::to_string(k + 1)), std::string::npos) << all;
}

class FeedCapture : public ::testing::TestWithParam<const char*> {};

// The built feed's own standard output of each example of the tree, under both clocks: every
// record verified by its place or its {{node}}; the same capture with two lines of different
// nodes swapped has both corrupt.
TEST_P(FeedCapture, IsVerifiedWholeAndNotWhenMoved) {
  const std::string file = std::string(SENSORNET_EXAMPLES_DIR) + "/" + GetParam() + ".json";
  for (const char* clock : {"real", "virtual"}) {
    Directory dir;
    const std::string capture = dir.file("capture.jsonl", "");
    std::vector<std::string> fleet = {"--template", file, "--seed",   "12", "--nodes", "3-6",
                                      "--count",    "40", "--period", "0",  "--clock", clock};
    std::vector<std::string> feedArgs = {SENSORNET_FEED_BINARY};
    feedArgs.insert(feedArgs.end(), fleet.begin(), fleet.end());
    Process feed(feedArgs, "", ProcessOptions{.stdoutPath = capture});
    ASSERT_TRUE(exitedWith(run(feed), 0)) << feed.err;
    std::vector<std::string> checkArgs = {SENSORNET_CHECK_BINARY, "--json"};
    checkArgs.insert(checkArgs.end(), fleet.begin(), fleet.end());
    checkArgs.push_back(capture);
    Process checker(checkArgs, "");
    ASSERT_TRUE(exitedWith(run(checker), 0)) << clock << ": " << checker.err << checker.out;
    EXPECT_EQ(summaryOf(checker)["verified"], 160) << checker.out;

    std::ifstream in(capture);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 160U);
    std::swap(lines[9], lines[10]);
    checkArgs.back() = dir.file("moved.jsonl", joined(lines));
    Process moved(checkArgs, "");
    ASSERT_TRUE(exitedWith(run(moved), 1)) << clock << ": " << moved.err << moved.out;
    const nlohmann::ordered_json summary = summaryOf(moved);
    EXPECT_EQ(summary["verified"], 158) << moved.out;
    EXPECT_EQ(summary["corrupt"], 2) << moved.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, FeedCapture,
                         ::testing::Values("environment-sensor", "energy-meter", "vehicle",
                                           "machine"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != 0; ++c)
                             if (*c != '-') name += *c;
                           return name;
                         });

struct UsageCase {
  const char* name;
  const char* document;
  std::vector<std::string> options;  // after the fleet's
  std::string said;
  bool withoutSeed = false;
  const char* clock = "virtual";
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class TemplateUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TemplateUsage, IsRefusedWithExit2) {
  const UsageCase& c = GetParam();
  Directory dir;
  const std::string t = dir.file("t.json", c.document);
  std::vector<std::string> args = checkArguments(t, c.options);
  args[10] = c.clock;
  if (c.withoutSeed) args.erase(args.begin() + 3, args.begin() + 5);
  args.push_back("/dev/null");
  Process checker(args, "");
  ASSERT_TRUE(exitedWith(run(checker), 2)) << checker.err;
  EXPECT_NE(checker.err.find(c.said), std::string::npos) << checker.err;
  EXPECT_TRUE(checker.out.empty()) << checker.out;
}

INSTANTIATE_TEST_SUITE_P(
    Template, TemplateUsage,
    ::testing::Values(
        UsageCase{"a criterion", kMachine, {"--criterion", "count > 3"}, "--criterion"},
        UsageCase{"a text capture", kMachine, {"--format", "text"}, "--format jsonl"},
        UsageCase{"notifications", kMachine, {"--notifications"}, "--notifications"},
        UsageCase{"no seed", kMachine, {}, "--template needs --seed", /*withoutSeed=*/true},
        // sine reads the instant, and the record does not carry it.
        UsageCase{"an instant read but not carried under the real clock",
                  kMachine,
                  {},
                  "cannot be replayed",
                  false,
                  "real"},
        UsageCase{"a template that is not JSON", R"({"a": )", {}, "--template: "}),
    caseName<UsageCase>);

}  // namespace
}  // namespace sensornet::testing
