// SPDX-License-Identifier: MIT
// The reports in Debian's headless Chromium: the harness first shows that it sees a page's own
// request and a page's policy violation, then the checker's report, rendered from a real fleet
// check with an attacker's strings in it, loads with neither, and its page holds every figure
// of the JSON summary. The screenshot stays in build/artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "check/CheckReport.h"
#include "check/FleetReport.h"
#include "report/ReportFile.h"
#include "testing/Browser.h"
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

}  // namespace
