// SPDX-License-Identifier: MIT
// The feed in process: the loop with its outputs against a replay of the generator, the JSON and
// CSV writers read back by independent parsers, and the options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"
#include "src/Csv.h"
#include "src/FlushPointWriter.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Report.h"
#include "testing/FeedReplay.h"
#include "testing/FeedRun.h"
#include "testing/JsonRecordCheck.h"
#include "testing/ReportReplay.h"

namespace {

using sensornet::feed::FeedOptions;
using sensornet::feed::Format;
using sensornet::fleet::Clock;
using sensornet::testing::expectRecordOfReplay;
using sensornet::testing::isoStamp;
using sensornet::testing::Json;
using sensornet::testing::keysOf;
using sensornet::testing::sameBits;
using sensornet::testing::virtualStamp;

// Runs the feed to a temporary file and returns what it wrote.
std::string runFeed(const FeedOptions& options, std::uint32_t seed) {
  return sensornet::testing::runFeedToText(options, seed);
}

FeedOptions virtualFeed(Format format, std::uint64_t count, std::uint32_t periodMs = 0) {
  FeedOptions o;
  o.count = count;
  o.periodMs = periodMs;
  o.clock = Clock::kVirtual;
  o.format = format;
  return o;
}

// The replayed generations of a seed, one record at a time.
class Generations {
 public:
  Generations(std::uint32_t seed, std::uint32_t periodMs)
      : seed_(seed), periodMs_(periodMs), rng_(seed) {}
  const Notification& next() {
    data_.generate(rng_, virtualStamp(seed_, index_++, periodMs_));
    return data_;
  }

 private:
  std::uint32_t seed_;
  std::uint32_t periodMs_;
  std::uint64_t index_ = 0;
  std::mt19937 rng_;
  Notification data_;
};

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(separator, at)) != std::string::npos;) {
    parts.push_back(text.substr(at, next - at));
    at = next + separator.size();
  }
  parts.push_back(text.substr(at));
  return parts;
}

// --- text -----------------------------------------------------------------------------------

struct TextCase {
  std::uint32_t seed;
  std::uint32_t periodMs;
  std::vector<std::string> criteria;  // empty: the program's
  std::string subscriber;
};

// Data set i is generation i of the seed with the virtual stamp, rendered by the core's own
// publication; the stamps themselves, read back through std::chrono's calendar, are the
// definition's seed * 1000 + i * step.
TEST(FeedTextTest, VirtualClockEqualsTheCorePublication) {
  const TextCase cases[] = {
      {42, 0, {}, "N3"},
      {4294967295U, 0, {}, "N3"},
      {7, 150, {"Pressure > 100000", "temperature < -80"}, "Z9"},
      {0, 1, {"Pressure > 200000"}, "N3"},  // no publication line at all
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.seed);
    FeedOptions o = virtualFeed(Format::kText, 3, c.periodMs);
    o.subscriber = c.subscriber;
    for (std::size_t slot = 0; slot < 3 && !c.criteria.empty(); ++slot)
      o.criteria[slot] = slot < c.criteria.size() ? c.criteria[slot] : "xxxx";
    const std::string out = runFeed(o, c.seed);
    EXPECT_EQ(out, sensornet::testing::replayText(c.seed, 3, c.periodMs, o.subscriber, o.criteria));

    const std::vector<std::string> pieces = sensornet::testing::splitPublications(out, nullptr);
    ASSERT_EQ(pieces.size(), 3U);
    // A stamp past the last local instant a DateTime names shows that instant.
    const DateTime::ClockReading last =
        std::chrono::milliseconds(DateTime::kLastMillisecond) - std::chrono::hours(3);
    for (std::size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ(sensornet::testing::stampReading(pieces[i]),
                std::min(virtualStamp(c.seed, i, c.periodMs), last));
  }
}

// Readings past what a stamp can name stay at its last instant instead of overflowing.
TEST(FeedTextTest, VirtualReadingSaturatesAtTheLastInstant) {
  using std::chrono::milliseconds;
  EXPECT_EQ(sensornet::feed::virtualReading(42, 3, 0), milliseconds(45000));
  EXPECT_EQ(sensornet::feed::virtualReading(42, 3, 250), milliseconds(42750));
  for (const std::uint64_t index :
       {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    const DateTime stamp(sensornet::feed::virtualReading(4294967295U, index, 86400000), 3.0F);
    EXPECT_EQ(stamp.getMillisecondsSince1January1970(), DateTime::kLastMillisecond);
  }
}

// --- JSON Lines -----------------------------------------------------------------------------

// The match object against the publication line the core prints for the same data set:
// "Notification published to <s> with criteria <c>\n<Quantity> in sample <k> :<%g value>".
void expectMatchAsPrinted(const Json& match, const Notification& data, const FeedOptions& o) {
  sensornet::TextBuffer buffer;
  std::ostream out(&buffer);
  sensornet::writePublication(out, data, o.subscriber, o.criteria);
  const std::string text(buffer.view());
  const std::string opening = "\nNotification published to ";
  const std::size_t at = text.find(opening);
  if (at == std::string::npos) {
    EXPECT_TRUE(match.is_null());
    return;
  }
  ASSERT_TRUE(match.is_object());
  EXPECT_EQ(keysOf(match),
            (std::vector<std::string>{"subscriber", "criterion", "quantity", "sample", "value"}));
  const std::string line = text.substr(at + 1);
  std::string expected = "Notification published to " + match["subscriber"].get<std::string>() +
                         " with criteria " + match["criterion"].get<std::string>() + "\n";
  std::string quantity = match["quantity"].get<std::string>();
  quantity[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(quantity[0])));
  char value[64];
  std::snprintf(value, sizeof value, "%g", match["value"].get<double>());
  expected +=
      quantity + " in sample " + std::to_string(match["sample"].get<int>()) + " :" + value + "\n";
  EXPECT_EQ(line, expected);
  const auto found = sensornet::findMatch(o.criteria, data);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(sameBits(match["value"].get<double>(), found->value));
}

void expectRecordsOfReplay(const std::string& out, std::uint32_t seed, const FeedOptions& o,
                           std::size_t count) {
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  const std::vector<std::string> lines = split(out.substr(0, out.size() - 1), "\n");
  ASSERT_EQ(lines.size(), count);
  Generations replay(seed, o.periodMs);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const Notification& data = replay.next();
    const Json record = Json::parse(lines[i]);
    expectRecordOfReplay(record, i, seed, o.periodMs, data);
    expectMatchAsPrinted(record["match"], data, o);
  }
}

// Every value bit for bit, every key in its order, the match as the matcher prints it: with the
// program's criteria, and with criteria that never match (match null).
TEST(FeedJsonLinesTest, RecordsReadBackAsTheGenerations) {
  FeedOptions o = virtualFeed(Format::kJsonLines, 3);
  expectRecordsOfReplay(runFeed(o, 2024), 2024, o, 3);
  o.criteria = {"Pressure > 200000", "xxxx", "xxxx"};
  o.periodMs = 5;
  expectRecordsOfReplay(runFeed(o, 11), 11, o, 3);
}

// A criterion and a subscriber with quotes, backslashes, control characters and non-ASCII UTF-8
// come back unchanged through an independent parser, escaped as RFC 8259 asks.
TEST(FeedJsonLinesTest, TextsWithSpecialCharactersAreEscaped) {
  FeedOptions o = virtualFeed(Format::kJsonLines, 2);
  // "> -100" holds for every temperature, so the first sample matches in every data set.
  const std::string criterion =
      "Temperature > -100 \"quoted\" back\\slash \t\n\r\b\f \x01\x1f\x7f caf\xc3\xa9 "
      "\xe2\x9c\x93 \xf0\x9f\x98\x80";
  o.criteria = {criterion, "xxxx", "xxxx"};
  o.subscriber = "S\xc3\xbc\"b\\";
  const std::string out = runFeed(o, 5);
  expectRecordsOfReplay(out, 5, o, 2);
  const Json first = Json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(first["match"]["criterion"].get<std::string>(), criterion);
  EXPECT_EQ(first["match"]["subscriber"].get<std::string>(), o.subscriber);
  EXPECT_THAT(
      out, ::testing::HasSubstr("\"criterion\":\"Temperature > -100 \\\"quoted\\\" back\\\\slash "
                                "\\t\\n\\r\\b\\f \\u0001\\u001f\x7f caf\xc3\xa9 \xe2\x9c\x93 "
                                "\xf0\x9f\x98\x80\""));
  EXPECT_THAT(out, ::testing::HasSubstr("\"subscriber\":\"S\xc3\xbc\\\"b\\\\\""));
}

// --- CSV ------------------------------------------------------------------------------------

// 1200 rows a data set after the header, the line end after each (LF, or CR LF with --crlf), in
// table, sample, axis order, the instant in ms since 1970 UTC beside the local stamp, values
// bit-exact after strtod.
TEST(FeedCsvTest, RowsReadBackAsTheGenerations) {
  const struct {
    sensornet::CsvLineEnd lineEnd;
    std::string text;
  } ends[] = {{sensornet::CsvLineEnd::kLf, "\n"}, {sensornet::CsvLineEnd::kCrLf, "\r\n"}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.text == "\n" ? "LF" : "CR LF");
    FeedOptions o = virtualFeed(Format::kCsv, 2);
    o.csvLineEnd = end.lineEnd;
    const std::string out = runFeed(o, 99);
    ASSERT_GT(out.size(), end.text.size());
    ASSERT_EQ(out.substr(out.size() - end.text.size()), end.text);
    const std::vector<std::string> lines =
        split(out.substr(0, out.size() - end.text.size()), end.text);
    for (const std::string& line : lines) {
      ASSERT_EQ(line.find('\n'), std::string::npos) << line;
      ASSERT_EQ(line.find('\r'), std::string::npos) << line;
    }
    ASSERT_EQ(lines.size(), 1 + 2 * 1200U);
    EXPECT_EQ(lines[0], "seq,time,epoch_ms,quantity,sample,axis,value");

    Generations replay(99, 0);
    std::size_t row = 1;
    for (std::uint64_t i = 0; i < 2; ++i) {
      const Notification& d = replay.next();
      const std::string time = isoStamp(virtualStamp(99, i, 0));
      // Seed 99 on the virtual clock at period 0: 99 s after 1970 UTC, then a second a data set.
      const std::string epochMs = std::to_string(99000 + 1000 * i);
      const auto expect = [&](const char* name, std::size_t sample, const char* axis, double v) {
        const std::vector<std::string> f = split(lines[row++], ",");
        ASSERT_EQ(f.size(), 7U);
        EXPECT_EQ(f[0], std::to_string(i));
        EXPECT_EQ(f[1], time);
        EXPECT_EQ(f[2], epochMs);
        EXPECT_EQ(f[3], name);
        EXPECT_EQ(f[4], std::to_string(sample + 1));
        EXPECT_EQ(f[5], axis);
        char* end = nullptr;
        EXPECT_TRUE(sameBits(std::strtod(f[6].c_str(), &end), v)) << f[6];
        EXPECT_EQ(*end, '\0');
      };
      const auto axes = [&](const char* name, const Notification::AxisTable& t) {
        for (std::size_t k = 0; k < t.size(); ++k)
          for (std::size_t a = 0; a < 3; ++a)
            expect(name, k, a == 0 ? "x" : a == 1 ? "y" : "z", t[k][a]);
      };
      const auto single = [&](const char* name, const Notification::SampleTable& t) {
        for (std::size_t k = 0; k < t.size(); ++k) expect(name, k, "", t[k]);
      };
      axes("acceleration", d.acceleration());
      axes("magnetic_field", d.magneticField());
      single("temperature", d.temperature());
      single("pressure", d.pressure());
      single("humidity", d.humidity());
      axes("angular_velocity", d.angularVelocity());
    }
    EXPECT_EQ(row, lines.size());
  }
}

// --- options --------------------------------------------------------------------------------

sensornet::feed::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "sensornet-feed");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return sensornet::feed::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(FeedOptionsTest, DefaultsAndCriteriaSlots) {
  const auto none = parse({});
  ASSERT_EQ(none.action, sensornet::feed::CommandLine::Action::kRun);
  EXPECT_FALSE(none.options.seed.has_value());
  EXPECT_FALSE(none.options.count.has_value());
  EXPECT_EQ(none.options.periodMs, 1000U);
  EXPECT_EQ(none.options.clock, Clock::kReal);
  EXPECT_EQ(none.options.format, Format::kText);
  EXPECT_EQ(none.options.criteria,
            (sensornet::Criteria{"Acceleration > 3", "temperature > 24", "Pressure > 33"}));
  EXPECT_EQ(none.options.subscriber, "N3");
  EXPECT_EQ(none.options.csvLineEnd, sensornet::CsvLineEnd::kLf);

  const auto one = parse({"--criterion", "Pressure > 1", "--seed=4294967295", "--count", "0",
                          "--period", "86400000", "--clock", "virtual", "--format", "csv",
                          "--subscriber", "N\xc3\xa9", "--crlf"});
  ASSERT_EQ(one.action, sensornet::feed::CommandLine::Action::kRun) << one.text;
  EXPECT_EQ(one.options.criteria, (sensornet::Criteria{"Pressure > 1", "xxxx", "xxxx"}));
  EXPECT_EQ(one.options.seed, 4294967295U);
  EXPECT_EQ(one.options.count, 0U);
  EXPECT_EQ(one.options.periodMs, 86400000U);
  EXPECT_EQ(one.options.clock, Clock::kVirtual);
  EXPECT_EQ(one.options.format, Format::kCsv);
  EXPECT_EQ(one.options.csvLineEnd, sensornet::CsvLineEnd::kCrLf);
  EXPECT_EQ(one.options.subscriber, "N\xc3\xa9");

  const auto three = parse({"--criterion", "a", "--criterion", "", "--criterion", "c", "-f",
                            "jsonl", "-n", "18446744073709551615", "-s", "7"});
  ASSERT_EQ(three.action, sensornet::feed::CommandLine::Action::kRun) << three.text;
  EXPECT_EQ(three.options.criteria, (sensornet::Criteria{"a", "", "c"}));
  EXPECT_EQ(three.options.format, Format::kJsonLines);
  EXPECT_EQ(three.options.count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(three.options.seed, 7U);
}

}  // namespace
