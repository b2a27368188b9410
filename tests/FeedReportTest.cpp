// SPDX-License-Identifier: MIT
// sensornet-feed --report: a real run through a mosquitto the test starts, its report loaded in
// headless Chromium (no request, no console message) holding the figures of the run's own
// summary line; the standard output run's report likewise; a path that cannot be written fails
// before the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "testing/Browser.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace {

using sensornet::testing::Process;

class FeedReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of this writable array in place, so each test gets its own fresh
    // directory and its reports never meet another test's.
    char pattern[] = "/tmp/sensornet-feed-report-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The screenshot and the copied report go here, outside dir_, so they outlive TearDown.
    std::filesystem::create_directories(SENSORNET_ARTIFACTS_DIR);
  }
  // Removes the report and anything else the run left in the temporary directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads the whole file into one string, for the tests that check a report's HTML without loading
  // it in a browser.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

// The summary line's figures by the keys the report gives them.
std::map<std::string, std::string> summaryFigures(const std::string& err, std::string& line) {
  // Group 1 is the summary without the "sensornet-feed: " prefix and newline; groups 2 to 5 are
  // nodes, data sets, seconds and rate; group 6 is the count, keyed by group 7's word; the
  // optional groups 8 to 10 add dropped and refused. So "20 nodes, 300 data sets in 3.0 s
  // (100.0/s), 300 acknowledged, 0 dropped, 0 refused" gives 7 entries, and a tail-less "written"
  // line gives 5.
  static const std::regex kSummary(
      R"(sensornet-feed: ((\d+) nodes?, (\d+) data sets in ([0-9.]+) s \(([0-9.]+)/s\), (\d+) )"
      R"((acknowledged|written)(, (\d+) dropped, (\d+) refused)?)\n)");
  std::smatch m;
  // With no summary line the map is empty and `line` is untouched, so each caller's size assertion
  // fails and prints the standard error.
  if (!std::regex_search(err, m, kSummary)) return {};
  line = m[1];
  std::map<std::string, std::string> f = {
      {"nodes", m[2]}, {"data_sets", m[3]}, {"seconds", m[4]}, {"rate", m[5]}, {m[7], m[6]}};
  if (m[8].matched) {
    f["dropped"] = m[9];
    f["refused"] = m[10];
  }
  return f;
}

// Puts each entry on its own line, so a failing assertion prints console messages or requests
// readably.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST_F(FeedReportTest, AnMqttRunsReportHoldsItsSummaryAndLoadsAlone) {
  sensornet::testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string report = dir_ + "/feed.html";
  // 20 nodes over 4 connections, 100 data sets a second in all, 3 s: four samples at least.
  Process feed(
      {SENSORNET_FEED_BINARY, "--mqtt", "127.0.0.1:" + std::to_string(broker.port()), "--seed", "9",
       "--nodes", "20", "--connections", "4", "--rate", "100", "--count", "15", "--report", report},
      "");
  ASSERT_NE(feed.waitFor(std::chrono::seconds(60)), -1) << feed.err;
  ASSERT_TRUE(WIFEXITED(feed.kill(SIGKILL)));
  std::string line;
  // Seven entries means this MQTT run's summary carries the dropped and refused tail.
  const std::map<std::string, std::string> want = summaryFigures(feed.err, line);
  ASSERT_EQ(want.size(), 7U) << feed.err;
  // 20 nodes times --count 15 gives 300 data sets, at 100 a second about 3 s.
  EXPECT_EQ(want.at("data_sets"), "300");
  EXPECT_EQ(want.at("acknowledged"), "300");
  // The screenshot is saved to the artifacts directory while the page's DOM, console and requests
  // are gathered.
  const sensornet::testing::BrowserPage page = sensornet::testing::loadInChromium(
      report, {std::string(SENSORNET_ARTIFACTS_DIR) + "/feed-report.png"});
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  // The report must stand alone: after pageRequests, no request may remain.
  EXPECT_TRUE(sensornet::testing::pageRequests(page.requests).empty()) << joined(page.requests);
  EXPECT_EQ(sensornet::testing::domFigures(page.dom), want);
  // The verdict paragraph quotes the summary line exactly as captured from standard error.
  EXPECT_NE(page.dom.find("<div class=\"verdict ok\" id=\"verdict\"><p>ok: " + line + "</p>"),
            std::string::npos)
      << line;
  for (const char* chart :
       {"Rates", "In flight and queued", "Connections", "Dropped and refused so far"})
    EXPECT_NE(page.dom.find(std::string("<title>") + chart + "</title>"), std::string::npos)
        << chart;
  EXPECT_NE(page.dom.find("<td>127.0.0.1:" + std::to_string(broker.port()) + "</td>"),
            std::string::npos);
  // Nothing else beside it: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
  // Keeps a copy of the report before TearDown deletes dir_.
  std::filesystem::copy_file(report, std::string(SENSORNET_ARTIFACTS_DIR) + "/feed-report.html",
                             std::filesystem::copy_options::overwrite_existing);
}

TEST_F(FeedReportTest, AStandardOutputRunsReportKeepsItsOutputAndHoldsItsSummary) {
  const std::string report = dir_ + "/out.html";
  // Period 0 and the virtual clock make both runs produce the same records, so their standard
  // outputs can be compared byte for byte.
  Process plain({SENSORNET_FEED_BINARY, "--seed", "3", "--count", "3", "--period", "0", "--clock",
                 "virtual", "--format", "jsonl"},
                "");
  Process feed({SENSORNET_FEED_BINARY, "--seed", "3", "--count", "3", "--period", "0", "--clock",
                "virtual", "--format", "jsonl", "--report", report},
               "");
  ASSERT_NE(plain.waitFor(std::chrono::seconds(30)), -1);
  ASSERT_NE(feed.waitFor(std::chrono::seconds(30)), -1);
  EXPECT_EQ(feed.kill(SIGKILL), 0) << feed.err;
  EXPECT_EQ(feed.out, plain.out);  // the report changes nothing on standard output
  std::string line;
  const std::map<std::string, std::string> want = summaryFigures(feed.err, line);
  // A standard output run's summary has no dropped and refused tail, so five entries, the count
  // keyed "written".
  ASSERT_EQ(want.size(), 5U) << feed.err;
  EXPECT_EQ(want.at("written"), "3");
  const std::string html = read(report);
  EXPECT_EQ(sensornet::testing::domFigures(html), want);
  EXPECT_NE(html.find("<p>ok: " + line + "</p>"), std::string::npos);
}

TEST_F(FeedReportTest, ARunStoppedByASignalStillWritesItsReportAndNamesTheSignal) {
  const std::string report = dir_ + "/stopped.html";
  // 1000 data sets 100 ms apart keep the run going long enough to be interrupted midway.
  Process feed({SENSORNET_FEED_BINARY, "--count", "1000", "--period", "100", "--format", "jsonl",
                "--report", report},
               "");
  // Once its first record is out, the run is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls standard output in 20 ms reads until the first full record or the 30 s deadline.
  while (feed.out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    feed.readFor(std::chrono::milliseconds(20));
  ASSERT_NE(feed.out.find('\n'), std::string::npos) << feed.err;
  kill(feed.pid(), SIGINT);
  ASSERT_NE(feed.waitFor(std::chrono::seconds(30)), -1);
  const int status = feed.kill(SIGKILL);
  // The run must end by SIGINT itself, yet its summary line and report must already be out.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  std::string line;
  const std::map<std::string, std::string> want = summaryFigures(feed.err, line);
  ASSERT_EQ(want.size(), 5U) << feed.err;
  const std::string html = read(report);
  EXPECT_EQ(sensornet::testing::domFigures(html), want);
  EXPECT_NE(html.find("<div class=\"verdict failed\" id=\"verdict\"><p>failed: " + line +
                      "</p><p>stopped by SIGINT</p></div>"),
            std::string::npos)
      << html.substr(0, 3000);
}

TEST_F(FeedReportTest, AReportThatCannotBeWrittenFailsBeforeTheRun) {
  // The directory "missing" is never created, so the report's path cannot be opened.
  const std::string report = dir_ + "/missing/out.html";
  Process feed({SENSORNET_FEED_BINARY, "--count", "3", "--period", "0", "--report", report}, "");
  ASSERT_NE(feed.waitFor(std::chrono::seconds(30)), -1);
  const int status = feed.kill(SIGKILL);
  ASSERT_TRUE(WIFEXITED(status));
  // An unwritable path gives status 1 with nothing on standard output, unlike the empty name
  // below, which gives status 2.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(feed.out, "");
  EXPECT_EQ(feed.err, "sensornet-feed: error: cannot write the report " + report +
                          ": No such file or directory\n");
}

TEST_F(FeedReportTest, AnEmptyReportNameIsAUsageError) {
  // An empty argument to --report is refused as a usage error, with the hint "try --help".
  Process feed({SENSORNET_FEED_BINARY, "--count", "3", "--period", "0", "--report", ""}, "");
  ASSERT_NE(feed.waitFor(std::chrono::seconds(30)), -1);
  const int status = feed.kill(SIGKILL);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(feed.out, "");
  EXPECT_EQ(feed.err, "sensornet-feed: error: --report: an empty file name\ntry --help\n");
}

}  // namespace
