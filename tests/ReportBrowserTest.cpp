// SPDX-License-Identifier: MIT
// The reports in Debian's headless Chromium: the harness first shows that it sees a page's own
// request and a page's policy violation, then the checker's report, rendered from a real fleet
// check with an attacker's strings in it, loads with neither, and its page holds every figure
// of the JSON summary. The screenshot stays in build/artifacts/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check/CheckReport.h"
#include "check/FleetReport.h"
#include "report/ReportFile.h"
#include "testing/Browser.h"
#include "testing/Process.h"
#include "testing/ReportFixture.h"

namespace {

using sensornet::testing::BrowserPage;
using sensornet::testing::loadInChromium;
using sensornet::testing::pageRequests;

class ReportBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sensornet-browser-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(SENSORNET_ARTIFACTS_DIR);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string page(const std::string& name, const std::string& html) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << html;
    return path;
  }

  std::string dir_;
};

// Every count of a --json summary (the nested ones as "outer.inner") against the page's figures.
void expectFiguresOfJson(const std::map<std::string, std::string>& figures,
                         const nlohmann::json& json) {
  std::size_t compared = 0;
  for (const auto& [key, value] : json.items()) {
    if (value.is_object()) {
      for (const auto& [inner, v] : value.items()) {
        if (v.is_number_unsigned()) {
          EXPECT_EQ(figures.at(key + "." + inner), std::to_string(v.get<std::uint64_t>())) << key;
        } else {
          EXPECT_NEAR(std::stod(figures.at(key + "." + inner)), v.get<double>(), 5e-4) << key;
        }
        ++compared;
      }
    } else if (value.is_number_unsigned()) {
      EXPECT_EQ(figures.at(key), std::to_string(value.get<std::uint64_t>())) << key;
      ++compared;
    } else if (value.is_number()) {
      EXPECT_NEAR(std::stod(figures.at(key)), value.get<double>(), 5e-4) << key;
      ++compared;
    }
  }
  EXPECT_GE(compared, 10U);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Without these two the checks below could not fail.
TEST_F(ReportBrowserTest, TheHarnessSeesAPagesOwnRequest) {
  const BrowserPage p = loadInChromium(
      page("fetch.html",
           "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>"
           "<img src=\"http://sensornet-page.invalid/x.png\"></body></html>"));
  ASSERT_TRUE(p.ok) << p.error;
  const std::string requests = joined(pageRequests(p.requests));
  EXPECT_NE(requests.find("sensornet-page.invalid"), std::string::npos) << joined(p.requests);
}

TEST_F(ReportBrowserTest, TheHarnessSeesAPolicyViolationAsAConsoleMessage) {
  const BrowserPage p = loadInChromium(
      page("blocked.html",
           "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta "
           "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\"><title>t</title>"
           "</head><body><img src=\"http://sensornet-page.invalid/x.png\"></body></html>"));
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.console.size(), 1U) << joined(p.console);
  EXPECT_NE(p.console[0].find("Content Security Policy"), std::string::npos) << p.console[0];
  EXPECT_TRUE(pageRequests(p.requests).empty()) << joined(p.requests);  // the policy held
}

TEST_F(ReportBrowserTest, TheCheckersReportLoadsAloneAndShowsTheJsonsFigures) {
  const sensornet::check::FleetSummary summary = sensornet::testing::doctoredFleetSummary();
  const std::string path = dir_ + "/check-report.html";
  std::string error;
  auto file = sensornet::report::ReportFile::open(path, error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(
      file->commit(sensornet::check::checkReportHtml(summary, sensornet::testing::handSeries(),
                                                     sensornet::testing::attackSettings()),
                   error))
      << error;
  const BrowserPage p =
      loadInChromium(path, {std::string(SENSORNET_ARTIFACTS_DIR) + "/check-report.png"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.console.empty()) << joined(p.console);
  EXPECT_TRUE(pageRequests(p.requests).empty()) << joined(p.requests);
  // The attacker's strings are text in the page the browser built: no element of theirs.
  EXPECT_EQ(p.dom.find("<script"), std::string::npos);
  EXPECT_EQ(p.dom.find("<img"), std::string::npos);
  EXPECT_NE(p.dom.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x&gt;"),
            std::string::npos);
  EXPECT_NE(p.dom.find("<title>sensornet-check report</title>"), std::string::npos);
  const std::map<std::string, std::string> figures = sensornet::testing::domFigures(p.dom);
  const nlohmann::json json = nlohmann::json::parse(sensornet::check::fleetSummaryJson(summary));
  std::size_t compared = 0;
  for (const auto& [key, value] : json.items()) {
    if (value.is_object()) {
      for (const auto& [inner, v] : value.items()) {
        EXPECT_EQ(figures.at(key + "." + inner), std::to_string(v.get<std::uint64_t>())) << key;
        ++compared;
      }
    } else if (value.is_null()) {
      EXPECT_EQ(figures.at(key), "none") << key;
      ++compared;
    } else if (value.is_number_unsigned()) {
      EXPECT_EQ(figures.at(key), std::to_string(value.get<std::uint64_t>())) << key;
      ++compared;
    } else {
      EXPECT_NEAR(std::stod(figures.at(key)), value.get<double>(), 5e-4) << key;
      ++compared;
    }
  }
  EXPECT_EQ(compared, figures.size());
  EXPECT_GT(std::filesystem::file_size(std::string(SENSORNET_ARTIFACTS_DIR) + "/check-report.png"),
            10000U);
  // The page itself beside its picture, for a person to open.
  std::filesystem::copy_file(path, std::string(SENSORNET_ARTIFACTS_DIR) + "/check-report.html",
                             std::filesystem::copy_options::overwrite_existing);
}

// The built programs end to end: two shards of a fleet made by the feed, one with a record lost
// and one with a record twice, each checked with --report and --result, then merged with
// --report. Each page loads alone and holds the figures of its own --json summary.
TEST_F(ReportBrowserTest, TheBuiltCheckersReportsOfShardsAndTheirMergeShowTheirJsonsFigures) {
  using sensornet::testing::Process;
  const auto feed = [](const std::string& nodes) {
    Process p({SENSORNET_FEED_BINARY, "--seed", "9", "--nodes", nodes, "--count", "20", "--clock",
               "virtual", "--period", "0", "--format", "jsonl"},
              "");
    EXPECT_EQ(p.waitFor(std::chrono::seconds(60)), 0) << p.err;
    return p.out;
  };
  std::string a = feed("1-10");
  std::string b = feed("11-20");
  const std::size_t lost = a.find('\n', a.size() / 2) + 1;  // a line from the middle
  a.erase(lost, a.find('\n', lost) + 1 - lost);
  b += b.substr(0, b.find('\n') + 1);  // the first line, twice
  // A lost record fails a shard; a duplicate offline, without --strict, does not.
  const auto check = [this](const std::string& nodes, const std::string& capture,
                            const std::string& name, int exitStatus) {
    const std::string file = dir_ + "/" + name + ".jsonl";
    std::ofstream(file) << capture;
    Process p({SENSORNET_CHECK_BINARY,
               "--format",
               "jsonl",
               "--keep-going",
               "--seed",
               "9",
               "--nodes",
               nodes,
               "--count",
               "20",
               "--clock",
               "virtual",
               "--period",
               "0",
               "--json",
               "--result",
               dir_ + "/" + name + ".json",
               "--report",
               dir_ + "/" + name + ".html",
               file},
              "");
    const int status = p.waitFor(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exitStatus) << status << p.err;
    return p.out;
  };
  const std::string aJson = check("1-10", a, "a", 1);
  const std::string bJson = check("11-20", b, "b", 0);
  Process merge({SENSORNET_CHECK_BINARY, "--merge", dir_ + "/a.json", dir_ + "/b.json", "--json",
                 "--report", dir_ + "/merged.html"},
                "");
  const int status = merge.waitFor(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << merge.err;
  struct Page {
    std::string name, json, verdict;
  };
  for (const auto& [name, out, verdict] : {Page{"a", aJson, "failed: "}, Page{"b", bJson, "ok: "},
                                           Page{"merged", merge.out, "failed: "}}) {
    SCOPED_TRACE(name);
    const BrowserPage p = loadInChromium(dir_ + "/" + name + ".html");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.console.empty()) << joined(p.console);
    EXPECT_TRUE(pageRequests(p.requests).empty()) << joined(p.requests);
    const nlohmann::json json = nlohmann::json::parse(out);
    expectFiguresOfJson(sensornet::testing::domFigures(p.dom), json);
    EXPECT_NE(p.dom.find(verdict), std::string::npos);
  }
  // The merge counts both shards' faults.
  const nlohmann::json merged = nlohmann::json::parse(merge.out);
  EXPECT_EQ(merged["missing"], 1);
  EXPECT_EQ(merged["duplicates"], 1);
  EXPECT_EQ(merged["nodes"], 20);
}

}  // namespace
