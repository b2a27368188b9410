// SPDX-License-Identifier: MIT
// The built feed and checker with --metrics, a live fleet through a mosquitto the test starts,
// scraped by Debian's real Prometheus (its own storage in a temporary directory, a 1 s scrape
// interval): what its HTTP API holds at the end must be the runs' summary counts. And promtool
// finds nothing to lint in a scrape of either program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/CheckerReady.h"
#include "testing/FeedSummary.h"
#include "testing/HttpGet.h"
#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The port of "<program>: metrics at http://127.0.0.1:PORT/metrics" once the process said it
// (within 15 s); 0 when it did not.
int metricsPort(Process& p, const std::string& program) {
  if (!awaitSaid(p, program + ": metrics at http://127.0.0.1:", 15s)) return 0;
  // The whole line: the port is followed by "/metrics\n".
  if (!awaitSaid(p, "/metrics\n", 5s)) return 0;
  std::smatch m;
  static const std::regex kLine(": metrics at http://127\\.0\\.0\\.1:([0-9]+)/metrics\n");
  if (!std::regex_search(p.err, m, kLine)) return 0;
  return std::stoi(m[1]);
}

std::vector<std::string> fleetArguments(const char* binary, int brokerPort,
                                        std::vector<std::string> more) {
  std::vector<std::string> a = {binary,
                                "--nodes",
                                "4",
                                "--count",
                                "30",
                                "--period",
                                "100",
                                "--seed",
                                "1734400000",
                                "--mqtt",
                                "127.0.0.1:" + std::to_string(brokerPort),
                                "--qos",
                                "1",
                                "--metrics",
                                "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A temporary directory removed at the end of its scope.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/sensornet-metrics-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A Prometheus of its own scraping `targets` (job name, port) once a second.
class PrometheusServer {
 public:
  PrometheusServer(const std::vector<std::pair<std::string, int>>& targets) {
    std::ofstream conf(dir_.path + "/prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
    for (const auto& [job, port] : targets)
      conf << "  - job_name: " << job
           << "\n    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
    conf.close();
    port_ = freeLoopbackPort();
    process_.emplace(
        std::vector<std::string>{kPrometheus, "--config.file=" + dir_.path + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_.path + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        "");
  }

  // Waits (within 30 s) until its API answers.
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      if (const auto a = httpGet(port_, "/-/ready", 1s); a && a->status == 200) return true;
      process_->readFor(100ms);  // its log, so that the pipe never fills
    }
    return false;
  }

  // The value of the instant query `expr`, when it has exactly one sample.
  std::optional<double> query(const std::string& expr) {
    process_->readFor(1ms);
    const auto a = httpGet(port_, "/api/v1/query?query=" + urlEncoded(expr), 5s);
    if (!a || a->status != 200) return std::nullopt;
    const Json j = Json::parse(a->body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    const Json& result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  const std::string& log() const { return process_->err; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<Process> process_;
};

// The last sample of each series in the last 10 minutes: a target that has ended is stale for an
// instant query, not for a range.
std::string last(const std::string& series) { return "last_over_time(" + series + "[10m])"; }

TEST(MetricsPrometheus, TheScrapedFinalCountsAreTheRunsSummaries) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  // Long lingers: each program must end at Prometheus's first scrape of its final counts, long
  // before them.
  Process checker(
      fleetArguments(SENSORNET_CHECK_BINARY, broker.port(), {"--json", "--metrics-linger", "120"}),
      "");
  const int checkPort = metricsPort(checker, "sensornet-check");
  ASSERT_NE(checkPort, 0) << checker.err;
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed(fleetArguments(SENSORNET_FEED_BINARY, broker.port(), {"--metrics-linger", "120"}),
               "");
  const int feedPort = metricsPort(feed, "sensornet-feed");
  ASSERT_NE(feedPort, 0) << feed.err;
  PrometheusServer prometheus({{"feed", feedPort}, {"check", checkPort}});
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();

  const auto started = std::chrono::steady_clock::now();
  const int feedStatus = feed.waitFor(90s);
  const int checkStatus = checker.waitFor(90s);
  ASSERT_TRUE(exitedWith(feedStatus, 0)) << feed.err;
  ASSERT_TRUE(exitedWith(checkStatus, 0)) << checker.err << checker.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the lingers were not cut short";

  const FeedSummary fs = splitFeedSummary(feed.err);
  ASSERT_TRUE(fs.found) << feed.err;
  ASSERT_EQ(fs.summary, "4 nodes, 120 data sets, 120 acknowledged, 0 dropped, 0 refused");
  const Json summary = summaryOf(checker);
  ASSERT_TRUE(summary.is_object()) << checker.out;

  // Every count as the summaries give it; each waits (bounded) for Prometheus to have stored the
  // last scrape.
  const std::vector<std::pair<std::string, double>> want = {
      {"sensornet_feed_data_sets_produced_total", 120},
      {"sensornet_feed_data_sets_acknowledged_total", 120},
      {"sensornet_feed_data_sets_dropped_total{cause=\"queue_full\"}", 0},
      {"sensornet_feed_messages_in_flight", 0},
      {"sensornet_feed_data_sets_queued", 0},
      {"sensornet_feed_connections_wanted", 1},
      // One connection, up at the first attempt and never lost.
      {"sensornet_feed_connect_attempts_total", 1},
      {"sensornet_feed_connect_failures_total", 0},
      {"sensornet_feed_reconnections_total", 0},
      {"sensornet_check_records_received_total", summary["received"].get<double>()},
      {"sensornet_check_records_verified_total", summary["verified"].get<double>()},
      {"sensornet_check_records_missing", summary["missing"].get<double>()},
      {"sensornet_check_records_duplicate_total", summary["duplicates"].get<double>()},
      {"sensornet_check_records_out_of_order_total", summary["out_of_order"].get<double>()},
      {"sensornet_check_messages_corrupt_total",
       summary["corrupt"].get<double>() + summary["notifications"]["corrupt"].get<double>()},
      {"sensornet_check_messages_retained_total", summary["retained"].get<double>()},
      {"sensornet_check_records_stale_total", summary["stale"].get<double>()},
      {"sensornet_check_records_misrouted_total", summary["misrouted"].get<double>()},
      {"sensornet_check_messages_not_replayed_total", summary["not_replayed"].get<double>()},
      {"sum(sensornet_check_notifications_total)",
       summary["notifications"]["received"].get<double>()},
      {"sensornet_check_notifications_missing", summary["notifications"]["missing"].get<double>()},
      // Every record was measured, and the checker's whole histogram is in the buckets.
      {"sensornet_check_latency_seconds_count", summary["received"].get<double>()},
      {"sensornet_check_latency_seconds_bucket{le=\"+Inf\"}", summary["received"].get<double>()},
  };
  EXPECT_EQ(summary["received"], 120);
  EXPECT_EQ(summary["notifications"]["received"].get<int>() > 0, true);
  for (const auto& [series, value] : want) {
    const std::string expr = series.starts_with("sum(")
                                 ? "sum(" + last(series.substr(4, series.size() - 5)) + ")"
                                 : last(series);
    std::optional<double> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      got = prometheus.query(expr);
      if (got == value) break;
      // Prometheus commits the scrape it has just read within a moment; wait on its own API.
      prometheus.query("up");
    }
    EXPECT_EQ(got, value) << expr;
  }
}

// promtool's own lint of a scrape: names, units, _total of counters, help texts.
void expectLintClean(const std::string& scrape) {
  // From a file: promtool reads its standard input to the end, which a pipe held open never has.
  const TempDir dir;
  const std::string file = dir.path + "/scrape.txt";
  std::ofstream(file) << scrape;
  Process promtool({"/bin/sh", "-c", std::string("exec ") + kPromtool + " check metrics < " + file},
                   "");
  const int status = promtool.waitFor(30s);
  EXPECT_TRUE(exitedWith(status, 0)) << promtool.out << promtool.err << scrape;
  EXPECT_EQ(promtool.out + promtool.err, "") << scrape;
}

TEST(MetricsPrometheus, PromtoolFindsNothingToLintInEitherProgram) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process checker(fleetArguments(SENSORNET_CHECK_BINARY, broker.port(), {"--metrics-linger", "0"}),
                  "");
  const int checkPort = metricsPort(checker, "sensornet-check");
  ASSERT_NE(checkPort, 0) << checker.err;
  ASSERT_TRUE(awaitSubscribed(checker)) << checker.err;
  Process feed(fleetArguments(SENSORNET_FEED_BINARY, broker.port(), {"--metrics-linger", "0"}), "");
  const int feedPort = metricsPort(feed, "sensornet-feed");
  ASSERT_NE(feedPort, 0) << feed.err;
  // Scrapes once records have come, so that the histogram has samples.
  std::string checkScrape;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto a = httpGet(checkPort, "/metrics");
    if (a && a->body.find("\nsensornet_check_latency_seconds_count 0\n") == std::string::npos &&
        a->body.find("sensornet_check_latency_seconds_count") != std::string::npos) {
      checkScrape = a->body;
      break;
    }
    checker.readFor(100ms);
  }
  const auto feedScrape = httpGet(feedPort, "/metrics");
  ASSERT_TRUE(feedScrape) << feed.err;
  ASSERT_FALSE(checkScrape.empty()) << checker.err;
  expectLintClean(feedScrape->body);
  expectLintClean(checkScrape);
  EXPECT_TRUE(exitedWith(feed.waitFor(60s), 0)) << feed.err;
  EXPECT_TRUE(exitedWith(checker.waitFor(60s), 0)) << checker.err;
}

// The value of the sample `name` (no labels) in a scrape; none without it.
std::optional<double> sampleOf(const std::string& scrape, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const std::size_t at = scrape.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(scrape.substr(at + line.size()));
}

// Scrapes `port` until `done` holds for the scrape (within 30 s, while `p` runs); the last one.
template <typename Done>
std::string scrapeUntil(Process& p, int port, Done done) {
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && p.running()) {
    if (const auto a = httpGet(port, "/metrics", 2s); a && a->status == 200) {
      body = a->body;
      if (done(body)) return body;
    }
    p.readFor(20ms);  // its standard error, so that the pipe never fills
  }
  return body;
}

// Through an outage of the broker every attempt ends one way: the broker accepts it (the first
// connection and the reconnection) or it fails. So attempts = failures + 2 once the feed is back.
TEST(FeedMetricsLive, ABrokerRestartCountsAttemptsFailuresAndTheReconnection) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  Process feed({SENSORNET_FEED_BINARY, "--seed", "5", "--count", "100", "--period", "100", "--mqtt",
                "127.0.0.1:" + std::to_string(broker.port()), "--qos", "1", "--drain-timeout", "20",
                "--metrics", "0", "--metrics-linger", "0"},
               "");
  const int port = metricsPort(feed, "sensornet-feed");
  ASSERT_NE(port, 0) << feed.err;
  const auto value = [](const std::string& scrape, const char* name) {
    return sampleOf(scrape, name).value_or(-1);
  };
  std::string scrape = scrapeUntil(feed, port, [&](const std::string& b) {
    return value(b, "sensornet_feed_data_sets_acknowledged_total") >= 3;
  });
  EXPECT_EQ(value(scrape, "sensornet_feed_connect_attempts_total"), 1) << scrape;
  EXPECT_EQ(value(scrape, "sensornet_feed_connect_failures_total"), 0) << scrape;
  broker.stop();
  // Retries against a closed port fail: the broker comes back only once one has.
  scrape = scrapeUntil(feed, port, [&](const std::string& b) {
    return value(b, "sensornet_feed_connect_failures_total") >= 1;
  });
  ASSERT_GE(value(scrape, "sensornet_feed_connect_failures_total"), 1) << scrape << feed.err;
  EXPECT_EQ(value(scrape, "sensornet_feed_connections_up"), 0) << scrape;
  EXPECT_EQ(value(scrape, "sensornet_feed_reconnections_total"), 0) << scrape;
  ASSERT_TRUE(broker.start()) << broker.error();
  scrape = scrapeUntil(feed, port, [&](const std::string& b) {
    return value(b, "sensornet_feed_reconnections_total") == 1 &&
           value(b, "sensornet_feed_connections_up") == 1;
  });
  EXPECT_EQ(value(scrape, "sensornet_feed_reconnections_total"), 1) << scrape << feed.err;
  EXPECT_EQ(value(scrape, "sensornet_feed_connect_attempts_total"),
            value(scrape, "sensornet_feed_connect_failures_total") + 2)
      << scrape;
  EXPECT_TRUE(exitedWith(feed.waitFor(60s), 0)) << feed.err;
}

}  // namespace
}  // namespace sensornet::testing
