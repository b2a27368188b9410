// SPDX-License-Identifier: MIT
// The metrics of both programs in process: the latency bounds against the checker's own
// histogram, the names and labels a scrape shows, the address of --metrics, and the server's
// bind errors and linger against a real loopback scrape.
#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/LatencyHistogram.h"
#include "metrics/CheckMetrics.h"
#include "metrics/FeedMetrics.h"
#include "metrics/LatencyBuckets.h"
#include "metrics/MetricsAddress.h"
#include "metrics/MetricsServer.h"
#include "testing/CaseName.h"
#include "testing/HttpGet.h"

namespace sensornet::metrics {
namespace {

using check::LatencyHistogram;

// A bound of the series worked by hand: the octave e of the value (2^e <= v < 2^(e+1)), its
// bucket width 2^(e-7), and the nearest multiple of that width.
struct BoundCase {
  // The case's label, which caseName turns into the instantiated test's name.
  const char* name;
  // The round bound asked for, in microseconds, as a person would write it (5000 for 5 ms).
  std::uint64_t decimalUs;
  // The bucket width at the edge's octave, 2^(e-7): for 5000 us, 2^12 <= 5000 < 2^13 gives e = 12
  // and a width of 2^5 = 32.
  std::uint64_t widthUs;
  // The edge nearestEdge must return, a whole multiple of the width: 5000 / 32 = 156.25 rounds to
  // 156, and 156 * 32 = 4992.
  std::uint64_t edgeUs;
};

// A value-parameterized fixture with no state of its own; each row of kBounds runs as one case.
class LatencyBound : public ::testing::TestWithParam<BoundCase> {};

// Checks the edge four ways: nearestEdge yields it, it starts a bucket, that bucket has the
// expected width, and the bucket below ends exactly at it. For 5 s: octave 22, width 32768,
// 5000000 / 32768 = 152.59 rounds to 153, edge 5013504, off by 13504 <= 16384.
TEST_P(LatencyBound, IsTheNearestEdgeOfAHistogramBucket) {
  const BoundCase& c = GetParam();
  EXPECT_EQ(nearestEdge(c.decimalUs), c.edgeUs);
  // An edge: the low end of its own bucket, whose width is the octave's.
  const std::size_t bucket = LatencyHistogram::bucketOf(c.edgeUs);
  // The edge must be a bucket's low end; were it mid-bucket, a cumulative count at it would have
  // to split that bucket.
  EXPECT_EQ(LatencyHistogram::bucketLow(bucket), c.edgeUs);
  EXPECT_EQ(LatencyHistogram::bucketWidth(bucket), c.widthUs);
  // The one just below ends at it.
  EXPECT_EQ(LatencyHistogram::bucketLow(bucket - 1) + LatencyHistogram::bucketWidth(bucket - 1),
            c.edgeUs);
  // The absolute difference is taken by ordering the operands first, since subtracting the larger
  // unsigned value would wrap.
  EXPECT_LE(c.edgeUs > c.decimalUs ? c.edgeUs - c.decimalUs : c.decimalUs - c.edgeUs,
            c.widthUs / 2);
}

// Below 256 us every value has a bucket of its own; above, 128 buckets an octave.
const BoundCase kBounds[] = {
    {"100 us, exact", 100, 1, 100},
    {"200 us, exact", 200, 1, 200},
    {"500 us, octave 8: 250 * 2", 500, 2, 500},
    {"1 ms, octave 9: 250 * 4", 1000, 4, 1000},
    {"2 ms, octave 10: 250 * 8", 2000, 8, 2000},
    {"5 ms, octave 12: 156.25 * 32 down to 156", 5000, 32, 4992},
    {"10 ms, octave 13: 156.25 * 64 down to 156", 10000, 64, 9984},
    {"20 ms, octave 14: 156.25 * 128", 20000, 128, 19968},
    {"50 ms, octave 15: 195.3 * 256 down to 195", 50000, 256, 49920},
    {"100 ms, octave 16: 195.3 * 512", 100000, 512, 99840},
    {"200 ms, octave 17: 195.3 * 1024", 200000, 1024, 199680},
    {"500 ms, octave 18: 244.1 * 2048 down to 244", 500000, 2048, 499712},
    {"1 s, octave 19: 244.1 * 4096", 1000000, 4096, 999424},
    {"2 s, octave 20: 244.1 * 8192", 2000000, 8192, 1998848},
    {"5 s, octave 22: 152.6 * 32768 up to 153", 5000000, 32768, 5013504},
    {"10 s, octave 23: 152.6 * 65536 up to 153", 10000000, 65536, 10027008},
    {"20 s, octave 24: 152.6 * 131072 up to 153", 20000000, 131072, 20054016},
    {"50 s, octave 25: 190.7 * 262144 up to 191", 50000000, 262144, 50069504},
    {"60 s, octave 25: 228.9 * 262144 up to 229", 60000000, 262144, 60030976},
};

// Runs IsTheNearestEdgeOfAHistogramBucket once per kBounds row.
INSTANTIATE_TEST_SUITE_P(Table, LatencyBound, ::testing::ValuesIn(kBounds),
                         testing::caseName<BoundCase>);

// latencyBoundsUs must be exactly the edgeUs column, all 19 values, in ascending order, so the
// table and the exported buckets cannot drift apart.
TEST(LatencyBounds, AreTheTableInOrderFrom100UsTo60S) {
  std::vector<std::uint64_t> table;
  for (const BoundCase& c : kBounds) table.push_back(c.edgeUs);
  EXPECT_EQ(latencyBoundsUs(), table);
}

// Every cumulative count equals a direct count of the values below the bound, for values spread
// over every octave and placed on and beside each bound, where an inexact bound would be off.
TEST(LatencyBounds, CumulativeCountsAreExact) {
  // The cumulative counts are checked against a brute-force count of the same values below each
  // bound.
  const std::vector<std::uint64_t> bounds = latencyBoundsUs();
  std::vector<std::uint64_t> values;
  std::mt19937_64 draw(7);
  // Shifting a 64-bit draw right by 0 to 63 bits leaves values below 2^(64-s), so every magnitude
  // from single microseconds up to 2^64 gets samples, not only the top octaves.
  for (int i = 0; i < 20000; ++i) values.push_back(draw() >> (draw() % 64));  // up to 2^64
  for (const std::uint64_t b : bounds)
    for (const std::uint64_t v : {b - 1, b, b + 1}) values.push_back(v);
  // Zero lands in the lowest bucket, the one value the random draw is unlikely to hit.
  values.push_back(0);
  LatencyHistogram h;
  for (const std::uint64_t v : values) h.add(v);
  // One count per bound plus a final entry for everything, the +Inf bucket.
  const std::vector<std::uint64_t> counts = cumulativeCounts(h, bounds);
  ASSERT_EQ(counts.size(), bounds.size() + 1);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto below = static_cast<std::uint64_t>(std::count_if(
        values.begin(), values.end(), [&](std::uint64_t v) { return v < bounds[i]; }));
    EXPECT_EQ(counts[i], below) << "bound " << bounds[i] << " us";
  }
  // The last entry must count every value, however large, including those beyond 60 s.
  EXPECT_EQ(counts.back(), values.size());
}

// Above 256 us a bucket is 2^(e-7) wide on values of at least 2^e, so taking any point inside it
// errs by at most half of that, 2^(e-8), which is 1/256 of the value; summed over all values the
// error stays within sum / 256.
TEST(LatencyBounds, EstimatedSumIsWithinABucketsHalfWidth) {
  LatencyHistogram h;
  double sum = 0;
  std::mt19937_64 draw(11);
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t v = draw() % 60000000;
    h.add(v);
    sum += static_cast<double>(v);
  }
  EXPECT_NEAR(estimatedSumUs(h), sum, sum / 256);
  // An empty histogram must give exactly zero, not a rounding residue.
  EXPECT_EQ(estimatedSumUs(LatencyHistogram()), 0.0);
}

// The exposition text of `families`, as a scrape shows it.
std::string exposition(const std::vector<prometheus::MetricFamily>& families) {
  // prometheus-cpp's text serializer writes the families as a scrape would deliver them.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The sample lines of a text (no comments): "name{labels} value".
std::vector<std::string> samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Drops the # HELP and # TYPE lines and blank lines, keeping one entry per sample.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// Names and labels by the conventions: the program's prefix; a counter's samples end in _total;
// no label but the fixed sets (a label per node would make a series per node).
void expectConventions(const std::vector<prometheus::MetricFamily>& families,
                       const std::string& prefix) {
  // The only label names a family may carry; each has a small fixed set of values.
  const std::set<std::string> allowed = {"cause", "reason", "outcome", "qos"};
  for (const prometheus::MetricFamily& f : families) {
    // rfind at position 0 matches only at the start, so this is a starts-with test on the prefix.
    EXPECT_EQ(f.name.rfind(prefix, 0), 0U) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    // Counters must end in _total, and gauges and histograms must not, so a name alone tells its
    // type.
    if (f.type == prometheus::MetricType::Counter)
      EXPECT_TRUE(f.name.ends_with("_total")) << f.name;
    else
      EXPECT_FALSE(f.name.ends_with("_total")) << f.name;
    for (const prometheus::ClientMetric& m : f.metric)
      for (const auto& label : m.label) EXPECT_TRUE(allowed.count(label.name) == 1) << f.name;
  }
}

// Every field of the sample is set, so every feed family appears; the exact vector also fixes
// their order and that no other sample line exists.
TEST(FeedMetrics, NamesLabelsAndValuesOfASample) {
  FeedSample s;
  s.produced = 994;
  // With mqtt set the MQTT families appear; the next test shows only the produced count without
  // it.
  s.mqtt = true;
  s.published = 1950;
  s.acknowledged = 518;
  s.droppedQueueFull = 3;
  s.lostWithConnection = 2;
  // Refusals are counted per reason code, and each code becomes its own reason label written in
  // hex, as 0x87 and 0x97 below.
  s.refused = {{0x87, 5}, {0x97, 1}};
  s.inFlight = 971;
  s.queued = 12;
  s.connectionsUp = 9;
  s.connectionsWanted = 10;
  s.connectAttempts = 14;
  s.connectFailures = 3;
  s.reconnections = 2;
  const auto families = feedFamilies(s);
  expectConventions(families, "sensornet_feed_");
  const std::vector<std::string> want = {
      "sensornet_feed_data_sets_produced_total 994",
      "sensornet_feed_messages_published_total 1950",
      "sensornet_feed_data_sets_acknowledged_total 518",
      "sensornet_feed_data_sets_dropped_total{cause=\"queue_full\"} 3",
      "sensornet_feed_messages_dropped_total{cause=\"connection_lost\"} 2",
      "sensornet_feed_messages_refused_total{reason=\"0x87\"} 5",
      "sensornet_feed_messages_refused_total{reason=\"0x97\"} 1",
      "sensornet_feed_messages_in_flight 971",
      "sensornet_feed_data_sets_queued 12",
      "sensornet_feed_connections_up 9",
      "sensornet_feed_connections_wanted 10",
      "sensornet_feed_connect_attempts_total 14",
      "sensornet_feed_connect_failures_total 3",
      "sensornet_feed_reconnections_total 2",
  };
  EXPECT_EQ(samples(exposition(families)), want);
}

// With a default sample apart from produced, the scrape holds just one line.
TEST(FeedMetrics, StandardOutputShowsOnlyTheDataSetsMade) {
  FeedSample s;
  s.produced = 7;
  EXPECT_EQ(samples(exposition(feedFamilies(s))),
            std::vector<std::string>{"sensornet_feed_data_sets_produced_total 7"});
}

TEST(CheckMetrics, NamesLabelsAndTheHistogramOfASummary) {
  check::FleetSummary f;
  f.received = 100;
  f.verified = 95;
  f.missing = 4;
  f.duplicates = 2;
  f.outOfOrder = 1;
  f.corrupt = 3;
  // Verified notifications are derived: 40 received minus 2 unexpected minus 1 corrupt gives the
  // 37 below.
  f.notifications = {40, 6, 2, 1};  // received, missing, unexpected, corrupt
  f.retained = 5;
  f.stale = 6;
  f.misrouted = 7;
  f.notReplayed = 1;
  LatencyHistogram h;
  // Values chosen on and beside the 100 us, 1 ms and 60.030976 s bounds, plus one far past the
  // last bound.
  for (const std::uint64_t us :
       std::initializer_list<std::uint64_t>{99, 100, 1000, 1001, 60030975, 60030976, 3600000000})
    h.add(us);
  const auto families = checkFamilies(sampleOf(f), &h);
  expectConventions(families, "sensornet_check_");
  const std::vector<std::string> lines = samples(exposition(families));
  // The first 15 sample lines: the counters and gauges, then the histogram's _count, which comes
  // ahead of its bucket lines.
  const std::vector<std::string> counts(lines.begin(), lines.begin() + 15);
  const std::vector<std::string> want = {
      "sensornet_check_records_received_total 100",
      "sensornet_check_records_verified_total 95",
      "sensornet_check_records_missing 4",
      "sensornet_check_records_duplicate_total 2",
      "sensornet_check_records_out_of_order_total 1",
      "sensornet_check_messages_corrupt_total 4",  // 3 records and 1 notification
      "sensornet_check_messages_retained_total 5",
      "sensornet_check_records_stale_total 6",
      "sensornet_check_records_misrouted_total 7",
      "sensornet_check_messages_not_replayed_total 1",
      "sensornet_check_notifications_total{outcome=\"verified\"} 37",
      "sensornet_check_notifications_total{outcome=\"corrupt\"} 1",
      "sensornet_check_notifications_total{outcome=\"unexpected\"} 2",
      "sensornet_check_notifications_missing 6",
      "sensornet_check_latency_seconds_count 7",
  };
  EXPECT_EQ(counts, want);
  // A value on a bound is not below it: 100 us is counted from le 0.0002 on, 60.030976 s only
  // in +Inf.
  const auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"0.0001\"} 1"));
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"0.0002\"} 2"));
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"0.001\"} 2"));
  // 0.002 s is 2000 us: 99, 100, 1000 and 1001 are below it.
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"0.002\"} 4"));
  // 60030975 is the last value below the top bound, so five are counted; 60030976 and 3600000000
  // appear only in +Inf.
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"60.030976\"} 5"));
  EXPECT_TRUE(has("sensornet_check_latency_seconds_bucket{le=\"+Inf\"} 7"));
}

// Each update adds that tick's histogram once: 150 us twice falls below 0.0002 s, 3000 us does
// not, and the empty third update adds nothing, leaving a count of 3.
TEST(CheckMetrics, UpdatesAddEachTicksLatenciesOnce) {
  CheckMetrics m(true);
  LatencyHistogram first;
  first.add(150);
  first.add(3000);
  LatencyHistogram second;
  second.add(150);
  // The samples are left default so that only the histogram's accumulation is tested.
  m.update(CheckSample{}, first);
  m.update(CheckSample{}, second);
  m.update(CheckSample{}, LatencyHistogram());
  const std::vector<std::string> lines = samples(exposition(m.Collect()));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "sensornet_check_latency_seconds_bucket{le=\"0.0002\"} 2"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sensornet_check_latency_seconds_count 3"),
            lines.end());
  // Without latency there is no histogram at all, and no notification missing before the end.
  const std::string none = exposition(CheckMetrics(false).Collect());
  EXPECT_EQ(none.find("latency"), std::string::npos);
  EXPECT_EQ(none.find("notifications_missing"), std::string::npos);
}

// One --metrics argument and, when it must be accepted, the address and port it should yield.
struct AddressCase {
  const char* name;
  const char* text;
  bool ok;
  const char* address;
  int port;
};

class MetricsAddressRead : public ::testing::TestWithParam<AddressCase> {};

// A failed parse must leave a message in error; a successful one is compared field by field.
TEST_P(MetricsAddressRead, TakesPortOrAddressAndPort) {
  const AddressCase& c = GetParam();
  std::string error;
  const auto got = parseMetricsAddress(c.text, error);
  ASSERT_EQ(got.has_value(), c.ok) << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(got->address, c.address);
  EXPECT_EQ(got->port, c.port);
}

// A port alone binds the loopback address. Rejected: ports above 65535, a number such as
// 4294967297 (2^32 + 1) that would wrap to 1 in 32 bits, signs, empty text, a missing port, host
// names, octets above 255 and IPv6.
const AddressCase kAddresses[] = {
    {"a port alone", "9100", true, "127.0.0.1", 9100},
    {"port 0, any free", "0", true, "127.0.0.1", 0},
    {"the highest port", "65535", true, "127.0.0.1", 65535},
    {"every interface", "0.0.0.0:9100", true, "0.0.0.0", 9100},
    {"an address", "127.1.2.3:80", true, "127.1.2.3", 80},
    {"one above the highest", "65536", false, "", 0},
    {"many digits that wrap", "4294967297", false, "", 0},
    {"a sign", "+80", false, "", 0},
    {"empty", "", false, "", 0},
    {"no port after the colon", "127.0.0.1:", false, "", 0},
    {"a host name", "localhost:9100", false, "", 0},
    {"an octet above 255", "127.0.0.256:9100", false, "", 0},
    {"an IPv6 address", "[::1]:9100", false, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, MetricsAddressRead, ::testing::ValuesIn(kAddresses),
                         testing::caseName<AddressCase>);

// A source whose one counter the test sets.
class OneCounter : public prometheus::Collectable {
 public:
  // Called from the test thread while the server's thread may be collecting, hence the lock.
  void set(std::uint64_t v) {
    const std::lock_guard lock(mutex_);
    value_ = v;
  }
  // Builds fresh families at each call, so every scrape shows the value set last.
  std::vector<prometheus::MetricFamily> Collect() const override {
    const std::lock_guard lock(mutex_);
    FeedSample s;
    s.produced = value_;
    return feedFamilies(s);
  }

 private:
  // Mutable so that the const Collect can lock it.
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;
};

// Port 0 asks the system for any free port; port() then reports the one actually bound.
TEST(MetricsServer, ServesTheSourceAsItIsAtEachScrape) {
  auto source = std::make_shared<OneCounter>();
  std::string error;
  const auto server = MetricsServer::start(MetricsAddress{"127.0.0.1", 0}, source, error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/metrics");
  for (const std::uint64_t v : {3, 5}) {
    source->set(v);
    const auto got = sensornet::testing::httpGet(server->port(), "/metrics");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // The surrounding newlines match the whole sample, so a value of 3 cannot match 30 or 13.
    EXPECT_NE(
        got->body.find("\nsensornet_feed_data_sets_produced_total " + std::to_string(v) + "\n"),
        std::string::npos)
        << got->body;
  }
}

// The linger bound is an upper limit: it returns false after waiting it out, and true as soon as a
// scrape arrives during it.
TEST(MetricsServer, LingerEndsAtTheFirstScrapeAfterItOrAtItsBound) {
  auto source = std::make_shared<OneCounter>();
  std::string error;
  const auto server = MetricsServer::start(MetricsAddress{"127.0.0.1", 0}, source, error);
  ASSERT_NE(server, nullptr) << error;
  // A scrape before the final counts does not end the linger.
  ASSERT_TRUE(sensornet::testing::httpGet(server->port(), "/metrics"));
  const auto start = std::chrono::steady_clock::now();
  // The scrape just above came before the linger, so this waits the full 300 ms and reports no
  // scrape.
  EXPECT_FALSE(server->linger(std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // A scrape during it does, long before the bound.
  source->set(9);
  std::optional<sensornet::testing::HttpAnswer> got;
  // Scrapes from another thread while the main thread is blocked in linger; got is read only after
  // join.
  std::thread scraper([&] {
    // Until the linger has begun: the first answers may come before it.
    for (int i = 0; i < 100 && !got; ++i) {
      auto answer = sensornet::testing::httpGet(server->port(), "/metrics");
      if (answer) got = answer;
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  // True means a scrape ended the linger; the 10 s check shows it did not run to its 30 s bound.
  EXPECT_TRUE(server->linger(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  scraper.join();
  ASSERT_TRUE(got);
  // The scrape that ended it saw the final value set before the linger.
  EXPECT_NE(got->body.find("sensornet_feed_data_sets_produced_total 9"), std::string::npos);
}

TEST(MetricsServer, ABindThatFailsSaysWhy) {
  auto source = std::make_shared<OneCounter>();
  std::string error;
  const auto first = MetricsServer::start(MetricsAddress{"127.0.0.1", 0}, source, error);
  ASSERT_NE(first, nullptr) << error;
  // The first server still holds its port, so binding the same address again must fail.
  const auto taken =
      MetricsServer::start(MetricsAddress{"127.0.0.1", first->port()}, source, error);
  EXPECT_EQ(taken, nullptr);
  // The message names the address and port, followed by the system's text for the bind error.
  EXPECT_EQ(error, "cannot serve metrics at 127.0.0.1:" + std::to_string(first->port()) +
                       ": Address already in use");
}

}  // namespace
}  // namespace sensornet::metrics
