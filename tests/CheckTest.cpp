// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "check/CheckResult.h"
#include "check/CheckSettings.h"
#include "check/InputReader.h"
#include "check/JsonLinesChecker.h"
#include "check/StampParser.h"
#include "check/TextChecker.h"
#include "src/DateTime.h"
#include "src/Generation.h"
#include "src/JsonLines.h"
#include "src/Matching.h"
#include "src/Program.h"
#include "src/Report.h"

namespace {

using sensornet::check::CheckResult;
using sensornet::check::CheckSettings;
using sensornet::check::InputReader;
using namespace std::chrono_literals;

// Generation i of `seed` is stamped `base` + i seconds (UTC) and 250 ms.
DateTime::ClockReading stampOf(std::uint32_t base, std::uint64_t i) {
  return std::chrono::seconds{base + i} + 250ms;
}

using StampOf = std::function<DateTime::ClockReading(std::uint64_t)>;

// The publications of generations `shown` (non-decreasing) of `seed`, generation i stamped
// stamp(i), as `sensornet` prints them with its own subscription, from a replay of the seed.
std::string textCapture(std::uint32_t seed, const std::vector<std::uint64_t>& shown,
                        const StampOf& stamp) {
  std::mt19937 rng(seed);
  const sensornet::Criteria criteria = sensornet::programCriteria();
  Notification data;
  std::ostringstream out;
  std::uint64_t generated = 0;
  for (const std::uint64_t g : shown) {
    while (generated <= g) {
      data.generate(rng, stamp(generated));
      ++generated;
    }
    sensornet::writePublication(out, data, sensornet::kProgramSubscriber, criteria);
  }
  return out.str();
}

std::string textCapture(std::uint32_t seed, const std::vector<std::uint64_t>& shown,
                        std::uint32_t base) {
  return textCapture(seed, shown, [base](std::uint64_t i) { return stampOf(base, i); });
}

// The report of generation `g` of `seed` alone, stamped `stamp`.
std::string reportOf(std::uint32_t seed, std::uint64_t g, DateTime::ClockReading stamp) {
  return textCapture(seed, {g}, [&](std::uint64_t) { return stamp; });
}

// Records of generations first .. first + count - 1 of `seed`, record i stamped stamp(i), as
// sensornet-feed writes them.
std::string jsonCapture(std::uint32_t seed, std::uint64_t first, std::uint64_t count,
                        const StampOf& stamp) {
  std::mt19937 rng(seed);
  Notification data;
  const sensornet::Criteria criteria = CheckSettings().criteria;
  std::string out;
  for (std::uint64_t i = 0; i < first + count; ++i) {
    data.generate(rng, stamp(i));
    if (i < first) continue;
    sensornet::appendJsonRecord(out, i, seed, data, "N3", criteria,
                                sensornet::findMatch(criteria, data));
    out += '\n';
  }
  return out;
}

std::string jsonCapture(std::uint32_t seed, std::uint64_t first, std::uint64_t count) {
  return jsonCapture(seed, first, count, [seed](std::uint64_t i) { return stampOf(seed, i); });
}

// a + b, built by appending (GCC 12 warns falsely on literal + temporary string).
std::string cat(std::string a, const std::string& b) { return a.append(b); }

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The 1-based number of the line at byte `at`.
std::uint64_t lineAt(const std::string& text, std::size_t at) {
  return 1 + static_cast<std::uint64_t>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

CheckResult checkText(const std::string& input, const CheckSettings& settings = {},
                      std::size_t chunk = 1 << 16) {
  InputReader in(input, chunk);
  return sensornet::check::checkText(in, settings);
}

CheckResult checkJson(const std::string& input, const CheckSettings& settings = {}) {
  InputReader in(input);
  return sensornet::check::checkJsonLines(in, settings);
}

const std::string kPublished = "Notification published to";

// A repeat and a skip as a live run shows them, read in chunks from one byte up: the same
// summary, with counts taken from the capture itself.
TEST(CheckTest, CountsRepeatsAndSkipsWhateverTheChunks) {
  const std::uint32_t seed = 1797366505;
  const std::string capture = textCapture(seed, {0, 1, 1, 3, 4, 7}, seed);
  const std::string expected = "ok: 6 reports, 5 generations (0-7), 3 skipped, 1 repeated, " +
                               std::to_string(countOf(capture, kPublished)) +
                               " publication lines, seed 1797366505, incomplete tail: none";
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    const CheckResult r = checkText(capture, {}, chunk);
    EXPECT_EQ(r.exitCode(), 0) << r.message();
    EXPECT_EQ(r.message(), expected);
  }
}

// A live run stamps generation g about g seconds after its seed: a capture that starts late is
// recovered when its seed lies within the search, the stamp's own second first. Beyond it, the
// check says that no seed gives the first report; it never shows a made-up data difference.
TEST(CheckTest, RecoversTheSeedOfALateStart) {
  const std::uint32_t seed = 1797366505;
  const struct {
    std::uint64_t first;  // the first generation shown
    std::uint32_t searchBack;
    bool found;
  } cases[] = {
      {0, 600, true},   {1, 600, true},   {100, 600, true}, {600, 600, true},
      {100, 100, true}, {100, 60, false}, {0, 0, true},     {5, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " after " + std::to_string(c.searchBack));
    CheckSettings settings;
    settings.searchBackSeconds = c.searchBack;
    const CheckResult r = checkText(textCapture(seed, {c.first, c.first + 1}, seed), settings);
    if (c.found) {
      EXPECT_EQ(r.message(), "ok: 2 reports, 2 generations (" + std::to_string(c.first) + "-" +
                                 std::to_string(c.first + 1) + "), 0 skipped, 0 repeated, " +
                                 std::to_string(countOf(
                                     textCapture(seed, {c.first, c.first + 1}, seed), kPublished)) +
                                 " publication lines, seed 1797366505, incomplete tail: none");
    } else {
      EXPECT_EQ(r.kind, CheckResult::Kind::kUnproven) << r.message();
      EXPECT_EQ(r.exitCode(), 1);
      EXPECT_EQ(r.message(), "no seed within " + std::to_string(c.searchBack) +
                                 " s before the first stamp gives its first report: give "
                                 "--seed, or a larger --search-back");
    }
  }
  // A given seed needs no relation to the stamps; a wrong one is a data difference at the first
  // value line (two empty lines, stars, header, stars, table header).
  CheckSettings given;
  given.seed = seed;
  EXPECT_EQ(checkText(textCapture(seed, {0, 1}, 1000000), given).exitCode(), 0);
  given.seed = seed + 1;
  EXPECT_EQ(checkText(textCapture(seed, {0, 1}, 1000000), given).line, 7U);
}

// Leading bytes and a cut last report are counted, not failures, wherever the cut falls.
TEST(CheckTest, LeadingBytesAndCutTailAreReported) {
  const std::uint32_t seed = 77;
  const std::string whole = textCapture(seed, {0, 1, 2}, seed);
  const std::size_t third = whole.rfind("\n\n****");
  for (const std::size_t cut : {third + 1, third + 100, third + 5000, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string input = "tail of an earlier report\n\n" + whole.substr(0, cut);
    const CheckResult r = checkText(input);
    EXPECT_EQ(r.exitCode(), 0) << r.message();
    const std::string tail =
        std::to_string(cut - third) + " bytes at line " + std::to_string(lineAt(input, third + 27));
    EXPECT_NE(r.message().find("2 reports"), std::string::npos) << r.message();
    EXPECT_NE(r.message().find("incomplete tail: " + tail + ", leading bytes: 27"),
              std::string::npos)
        << r.message();
  }
}

// Hostile input: each a clear exit 1 at the right line, never a crash or a hang, and no line
// held beyond 1 MiB.
TEST(CheckTest, HostileInputIsADifferenceAtItsLine) {
  const std::uint32_t seed = 31;
  const std::string one = textCapture(seed, {0}, seed);
  const std::uint64_t reportLines = lineAt(one, one.size()) - 1;
  const std::size_t header = one.find("at: ") + 4;
  const std::size_t value = one.find('\n', one.find("Acceleration x")) + 1;  // line 7
  const auto withStamp = [&](const std::string& stamp) {
    return one.substr(0, header) + stamp + one.substr(one.find('\n', header));
  };
  const auto withValue = [&](const std::string& text) {
    return one.substr(0, value) + text + one.substr(one.find('\n', value));
  };
  std::string binary(4096, '\0');
  std::mt19937 bytes(1);
  for (char& c : binary) c = static_cast<char>(bytes() % 255 + 1);  // any byte but NUL
  std::string crlf = one;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
    crlf.replace(at, 1, "\r\n");
  // Report 0 again after report 1: its stamp is a second before the one it follows.
  const std::string backwards = textCapture(seed, {0, 1}, seed) + one;
  const std::uint64_t thirdHeader = lineAt(backwards, backwards.size() - one.size()) + 3;
  // The first GPS line's time text, one digit off the header's.
  std::string gps = one;
  const std::size_t gpsTime = gps.find("GPS Data:\n") + 10;
  gps[gpsTime] = gps[gpsTime] == '0' ? '1' : '0';
  std::string tenThousand = one.substr(0, value);
  for (int i = 0; i < 10000; ++i) tenThousand += "1.5\n";

  const struct {
    const char* what;
    std::string input;
    bool jsonl;
    std::uint64_t line;
  } cases[] = {
      {"empty", "", false, 1},
      {"no newline at all", "just text", false, 1},
      {"binary", binary, false, lineAt(binary, binary.size())},
      {"NUL bytes", std::string("\0\0\n\0", 4), false, 2},
      {"CRLF after a report", one + crlf, false, reportLines + 1},
      {"a line of 100 MB first", std::string(100 << 20, 'x'), false, 1},
      {"a line of 100 MB after a report", one + std::string(100 << 20, 'x'), false,
       reportLines + 1},
      {"a report of 10,000 lines", tenThousand, false, 7},
      {"day 99", withStamp("Tue Dec 99 21:27:28:025 2026"), false, 4},
      {"year 99999", withStamp("Tue Dec 15 21:27:28:025 99999"), false, 4},
      {"weekday against the date", withStamp("Wed Dec 15 21:27:28:025 2026"), false, 4},
      {"minute 60", withStamp("Tue Dec 15 21:60:28:025 2026"), false, 4},
      {"stamp without end", one.substr(0, header) + std::string(5000, '7'), false, 4},
      {"stamp going backwards", backwards, false, thirdHeader},
      {"GPS time text not the header's", gps, false, lineAt(gps, gpsTime)},
      {"1e999 as a value", withValue("1e999"), false, 7},
      {"400 digits as a value", withValue(std::string(400, '9')), false, 7},
      {"jsonl: empty", "", true, 1},
      {"jsonl: 400-digit seq", cat(cat("{\"seq\":", std::string(400, '9')), ",\"seed\":1}\n"), true,
       1},
      {"jsonl: 1e999 seed", "{\"seq\":0,\"seed\":1e999}\n", true, 1},
      {"jsonl: day 99", "{\"seq\":0,\"seed\":1,\"time\":\"2026-12-99T00:00:00.000+03:00\"}\n", true,
       1},
      {"jsonl: a first seq beyond the replay",
       "{\"seq\":70000,\"seed\":1,\"time\":\"2026-12-15T23:33:30.162+03:00\"}\n", true, 1},
      {"jsonl: a line of 100 MB", cat("\n", std::string(100 << 20, '{')), true, 2},
      // Only the first line may be leading bytes.
      {"jsonl: binary", binary + "\n", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    CheckSettings seeded;  // so that a damaged first report is a difference, not an unknown seed
    seeded.seed = seed;
    const CheckResult r = c.jsonl ? checkJson(c.input) : checkText(c.input, seeded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode(), 1) << r.message();
    EXPECT_EQ(r.line, c.line) << r.message();
    EXPECT_LE(r.message().size(), 600U);
  }
}

// A difference names the line of the candidate that agrees longest, both texts escaped and cut.
TEST(CheckTest, DifferenceShowsBothLinesEscapedAndCut) {
  const std::uint32_t seed = 9;
  const std::string two = textCapture(seed, {0, 1}, seed);
  const std::size_t second = two.rfind("\n\n****");
  // The second report's first temperature value, its digits replaced by a tab, a NUL and 300
  // bytes of 0xff.
  const std::size_t at = two.find('\n', two.find("Temperature:", second)) + 1;
  const std::size_t end = two.find('\n', at);
  const std::string expectedValue = two.substr(at, end - at);
  const std::string mutated =
      two.substr(0, at) + "\t" + std::string(1, '\0') + std::string(300, '\xff') + two.substr(end);
  const CheckResult r = checkText(mutated);
  EXPECT_EQ(r.line, lineAt(two, at));
  std::string shownGot = "\\t\\x00";
  while (shownGot.size() + 4 <= sensornet::kShownCharacters) shownGot += "\\xff";
  EXPECT_EQ(r.text, "expected \"" + expectedValue + "\" got \"" + shownGot + "\"...");
}

// Stamps are read strictly; a valid one names the instant DateTime itself writes back.
TEST(CheckTest, StampsAreReadStrictly) {
  for (const char* text : {"Thu Jan 1 00:00:00:000 1970", "Tue Dec 15 21:27:28:025 2026",
                           "Thu Feb 29 12:00:00:999 2024", "Sun Feb 7 06:28:15:999 2106"}) {
    SCOPED_TRACE(text);
    const sensornet::check::StampReading r = sensornet::check::parseStamp(text);
    ASSERT_TRUE(r.ok) << r.reason;
    char written[DateTime::kStampCapacity];
    const DateTime back(r.reading, Notification::kTimeZoneHours);
    EXPECT_EQ(std::string(written, back.writeStamp(written)), std::string(text) + "\n");
  }
  for (const char* text : {"Tue Dec 15 21:27:28:025 2026 ", "Tue Dec 15 21:27:28:25 2026",
                           "Tue Dec 015 21:27:28:025 2026", "tue Dec 15 21:27:28:025 2026",
                           "Tue Dec 15 24:00:00:000 2026", "Tue Dec  5 21:27:28:025 2026",
                           "Sun Feb 29 12:00:00:000 2025", "Sun Feb 7 06:28:16:000 2106",
                           "Wed Dec 31 23:59:59:999 1969", "Tue Dec 15 21:27:28:025 02026", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sensornet::check::parseStamp(text).ok);
  }
  const sensornet::check::StampReading iso =
      sensornet::check::parseIso8601Stamp("2026-12-15T23:33:30.162+03:00");
  ASSERT_TRUE(iso.ok);
  EXPECT_EQ(iso.reading,
            std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}.time_since_epoch() + 20h +
                33min + 30s + 162ms);
  EXPECT_FALSE(sensornet::check::parseIso8601Stamp("2026-02-30T23:33:30.162+03:00").ok);
}

// JSON Lines: a capture cut at its start and its end is whole; seq, values and order are checked.
TEST(CheckTest, JsonLinesRecordsFollowTheReplay) {
  const std::uint32_t seed = 4242;
  const std::string records = jsonCapture(seed, 3, 4);
  const std::size_t second = records.find('\n') + 1;
  const std::size_t last = records.rfind('\n', records.size() - 2) + 1;
  const std::string cut = records.substr(second - 40, records.size() - 100 - (second - 40));
  const CheckResult r = checkJson(cut);
  EXPECT_EQ(
      r.message(),
      "ok: 2 records, seq 4-5, " +
          std::to_string(countOf(records.substr(second, last - second), "\"match\":{")) +
          " matches, seed 4242, incomplete tail: " + std::to_string(records.size() - 100 - last) +
          " bytes at line 4, leading bytes: 40");

  const std::size_t value = records.find("\"temperature\":[", second) + 15;
  std::string changed = records;
  changed[value + 1] = changed[value + 1] == '1' ? '2' : '1';
  EXPECT_EQ(checkJson(changed).line, 2U);
  const std::string removed =
      records.substr(0, second) + records.substr(records.find('\n', second) + 1);
  EXPECT_EQ(checkJson(removed).line, 2U);
  CheckSettings wrongSeed;
  wrongSeed.seed = seed + 1;
  EXPECT_EQ(checkJson(records, wrongSeed).line, 1U);
}

}  // namespace

// A record cut anywhere in its first 80 bytes (its fixed start, the time text and past it) is the
// incomplete tail; the same start ended by a newline is a difference at its line. The checker
// reads the start with its own copies of the keys the JSON writer uses: the record shows them.
TEST(CheckTest, JsonLinesRecordCutInItsStartIsTheTail) {
  const std::uint32_t seed = 808;
  const std::string records = jsonCapture(seed, 0, 2);
  const std::size_t second = records.find('\n') + 1;
  const std::string keys = R"({"seq":1,"seed":808,"time":"1970-01-01T)";
  ASSERT_EQ(records.substr(second, keys.size()), keys);
  for (std::size_t cut = 1; cut <= 80; ++cut) {
    SCOPED_TRACE(records.substr(second, cut));
    const CheckResult r = checkJson(records.substr(0, second + cut));
    EXPECT_EQ(r.exitCode(), 0) << r.message();
    EXPECT_NE(r.message().find("incomplete tail: " + std::to_string(cut) + " bytes at line 2"),
              std::string::npos)
        << r.message();
  }
  // A start ended by a newline is never a record; cut by the end of the input it is the tail
  // only while it can still become the next record.
  const struct {
    const char* start;
    bool tail;
  } starts[] = {
      {R"({"seq":1,"se)", true},
      {R"({"seq":1,"seed":808,"ti)", true},
      {R"({"seq":1,"seed":808,"time":"1970-01-)", true},
      {R"({"seq":1,"sed":808)", false},
      {R"({"seq":1,"seed":808,"time":"1970-01-0x)", false},
      {R"({"seq":2,"se)", false},
      {R"({"seq":1,"seed":809)", false},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.start);
    const CheckResult ended = checkJson(records.substr(0, second) + c.start + "\n");
    EXPECT_EQ(ended.exitCode(), 1) << ended.message();
    EXPECT_EQ(ended.line, 2U) << ended.message();
    const CheckResult cut = checkJson(records.substr(0, second) + c.start);
    EXPECT_EQ(cut.exitCode(), c.tail ? 0 : 1) << cut.message();
    if (c.tail) {
      EXPECT_NE(cut.message().find("incomplete tail: " + std::to_string(std::strlen(c.start)) +
                                   " bytes at line 2"),
                std::string::npos)
          << cut.message();
    } else {
      EXPECT_EQ(cut.line, 2U) << cut.message();
    }
  }
}

// Leading bytes are the rest of a report or record cut by the capture's start, nothing more: a
// damaged first report start or record start is a difference at its line, while a capture cut
// anywhere in a report start, or just before a record's inner object, is still whole.
TEST(CheckTest, LeadingBytesCannotHideADamagedStart) {
  const std::uint32_t seed = 55;
  const std::string text = textCapture(seed, {0, 1}, seed);
  const std::size_t header = text.find("Notification coming from");
  for (std::size_t cut = 1; cut <= header; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(checkText(text.substr(cut)).exitCode(), 0);
  }
  std::string stars = text;
  stars[header - 2] = '+';
  std::string empties = text;
  empties[0] = 'x';
  for (const std::string& damaged : {stars, empties, "earlier\n" + text.substr(header)}) {
    const CheckResult r = checkText(damaged);
    EXPECT_EQ(r.exitCode(), 1) << r.message();
    EXPECT_EQ(r.line, lineAt(damaged, damaged.find("Notification coming from"))) << r.message();
  }

  const std::string records = jsonCapture(seed, 0, 3);
  const std::size_t inner = records.find(R"({"time":")");
  ASSERT_LT(inner, records.find('\n'));
  EXPECT_EQ(checkJson(records.substr(inner)).exitCode(), 0);
  const struct {
    const char* what;
    std::string input;
    std::uint64_t line;
  } cases[] = {
      {"first {\"seq\": damaged", "{\"seg\"" + records.substr(6), 1},
      {"a space after the first {", "{ " + records.substr(1), 1},
      {"a second line that is no record", "rest of a record}\nnoise\n" + records, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckResult r = checkJson(c.input);
    EXPECT_EQ(r.exitCode(), 1) << r.message();
    EXPECT_EQ(r.line, c.line) << r.message();
  }
}

namespace {

// The first byte of report `n` (0-based) of a text capture, and the 1-based line of its header.
std::size_t reportAt(const std::string& text, std::size_t n) {
  std::size_t at = text.find("\n\n****");
  for (std::size_t i = 0; i < n; ++i) at = text.find("\n\n****", at + 1);
  return at;
}
std::uint64_t headerLineOf(const std::string& text, std::size_t n) {
  return lineAt(text, reportAt(text, n)) + 3;
}

// `text` with report `n` replaced by `report`.
std::string withReport(const std::string& text, std::size_t n, const std::string& report) {
  const std::size_t at = reportAt(text, n);
  const std::size_t end = reportAt(text, n + 1);
  return text.substr(0, at) + report + (end == std::string::npos ? "" : text.substr(end));
}

std::string withRecord(const std::string& records, std::size_t n, const std::string& record) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) at = records.find('\n', at) + 1;
  return records.substr(0, at) + record + records.substr(records.find('\n', at) + 1);
}

DateTime::ClockReading virtualStamp(std::uint32_t seed, std::uint64_t g, std::uint32_t period) {
  return sensornet::virtualClockReading(seed, g, period);
}

}  // namespace

// Forged captures, each made consistent where a forger would (the GPS time texts follow the
// moved stamp): every one is exit 1 at the line where it stops being genuine, or, when no seed
// gives its first report, says so.
TEST(CheckTest, ForgeriesFailAtTheirLine) {
  constexpr std::uint32_t seed = 1797366505;
  const StampOf live = [](std::uint64_t i) { return stampOf(seed, i); };
  const StampOf virt = [](std::uint64_t i) { return virtualStamp(seed, i, 250); };
  const auto movedAt = [](const StampOf& stamp, std::uint64_t from, std::uint64_t to,
                          DateTime::ClockReading by) -> StampOf {
    return [=](std::uint64_t i) { return stamp(i) + (i >= from && i <= to ? by : 0ms); };
  };
  const std::vector<std::uint64_t> six = {0, 1, 2, 3, 4, 5};
  const std::string genuine = textCapture(seed, six, live);
  const std::string genuineVirtual = textCapture(seed, six, virt);
  const std::string records = jsonCapture(seed, 0, 4, live);
  const std::string recordsVirtual = jsonCapture(seed, 0, 4, virt);
  const std::size_t lastRecord = records.rfind('\n', records.size() - 2) + 1;
  const std::string kept = records.substr(0, lastRecord);

  CheckSettings real;
  CheckSettings virtual250;
  virtual250.clock = sensornet::fleet::Clock::kVirtual;
  virtual250.periodMs = 250;
  CheckSettings noPeriod;
  noPeriod.periodMs = 0;
  CheckSettings onePeriod;
  onePeriod.periodMs = 1;
  CheckSettings seeded = real;
  seeded.seed = 0;

  // The issue's first report: legal stamps before 1970's third hour made every seed negative.
  const std::string notAReport = "\n\n" + std::string(80, '*') +
                                 "\nNotification coming from: N1 at: Thu Jan 1 00:00:00:000 "
                                 "1970\nTHIS IS NOT A REPORT\n";
  // Report 3 is one of another seed, stamped as the one it replaces.
  const std::string spliced = withReport(genuine, 3, reportOf(seed + 7, 3, stampOf(seed, 3)));
  // Report 2 again, after report 2, with a stamp one millisecond later.
  const std::string repeat = withReport(genuine, 3, reportOf(seed, 2, stampOf(seed, 2) + 1ms));
  const std::string moved = textCapture(seed, six, movedAt(live, 1, 4, 5h));
  std::string bigLeading;
  while (bigLeading.size() < 100000) bigLeading += "x\n";
  const std::string recordMoved = withRecord(
      records, 2, jsonCapture(seed, 2, 1, movedAt(live, 2, 2, 5h)).substr(0, records.size()));

  const struct {
    const char* what;
    std::string input;
    CheckSettings settings;
    bool jsonl;
    std::uint64_t line;        // 0: no seed gives the first report
    bool searchSpent = false;  // ... within the work the search may do
  } cases[] = {
      {"not a report stamped in 1970", notAReport, real, false, 0},
      {"not a report stamped in 1970, seed given", notAReport, seeded, false, 5},
      {"reports 1-4 five hours later", moved, real, false, headerLineOf(moved, 1)},
      {"reports 1-4 five hours later, virtual", textCapture(seed, six, movedAt(virt, 1, 4, 5h)),
       virtual250, false, headerLineOf(genuine, 1)},
      {"a stamp one millisecond later, virtual", textCapture(seed, six, movedAt(virt, 2, 2, 1ms)),
       virtual250, false, headerLineOf(genuine, 2)},
      {"a stamp one millisecond earlier, virtual",
       textCapture(seed, six, movedAt(virt, 3, 5, -1ms)), virtual250, false,
       headerLineOf(genuine, 3)},
      {"a virtual capture checked at another period", genuineVirtual,
       [] {
         CheckSettings s;
         s.clock = sensornet::fleet::Clock::kVirtual;
         s.periodMs = 500;
         s.seed = 1797366505;
         return s;
       }(),
       false, headerLineOf(genuine, 1)},
      {"a stamp one second earlier, real clock", textCapture(seed, six, movedAt(live, 2, 5, -1s)),
       real, false, headerLineOf(genuine, 2)},
      {"a stamp 2.1 s later, real clock", textCapture(seed, six, movedAt(live, 3, 5, 2100ms)), real,
       false, headerLineOf(genuine, 3)},
      {"a stamp going backwards without a period",
       textCapture(seed, six, movedAt(live, 4, 5, -1500ms)), noPeriod, false,
       headerLineOf(genuine, 4)},
      {"a repeat with another stamp", repeat, real, false, headerLineOf(genuine, 3)},
      {"a report of another seed spliced in", spliced, real, false, headerLineOf(genuine, 3) + 3},
      {"a late start beyond the search", textCapture(seed, {700, 701}, live), real, false, 0},
      {"a start 400 s after its seed at 1 ms a generation",
       textCapture(seed, {0, 1},
                   [](std::uint64_t i) {
                     return std::chrono::seconds(std::int64_t{seed}) + 400s +
                            std::chrono::milliseconds(i);
                   }),
       onePeriod, false, 0, true},
      {"leading bytes beyond one report", bigLeading + genuine, real, false,
       sensornet::check::TextChecker::kMaxLeadingBytes / 2 + 1},
      {"jsonl: a tail of another seq and seed", records + R"({"seq":99999,"seed":7777)", real, true,
       5},
      {"jsonl: a tail with the wrong seq", kept + R"({"seq":2,"seed":1797366505,"time":")", real,
       true, 4},
      {"jsonl: a tail with the wrong seed", kept + R"({"seq":3,"seed":1797366504)", real, true, 4},
      {"jsonl: a tail whose time is not its own, virtual",
       recordsVirtual.substr(0, recordsVirtual.rfind('\n', recordsVirtual.size() - 2) + 1) +
           R"({"seq":3,"seed":1797366505,"time":"2026-12-16T1)",
       virtual250, true, 4},
      {"jsonl: a tail with other values", records.substr(0, records.size() - 1000),
       [&] {
         CheckSettings s;
         s.criteria = {"Pressure > 1e9", "xxxx", "xxxx"};
         return s;
       }(),
       true, 1},
      {"jsonl: a record five hours later", recordMoved, real, true, 3},
      {"jsonl: a record one millisecond later, virtual",
       withRecord(recordsVirtual, 1,
                  jsonCapture(seed, 1, 1, movedAt(virt, 1, 1, 1ms)).substr(0, records.size())),
       virtual250, true, 2},
      {"jsonl: leading bytes beyond one record",
       std::string(sensornet::check::kMaxLeadingRecordBytes + 1, 'x') + "\n" + records, real, true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckResult r = c.jsonl ? checkJson(c.input, c.settings) : checkText(c.input, c.settings);
    EXPECT_EQ(r.exitCode(), 1) << r.message();
    if (c.line == 0) {
      EXPECT_EQ(r.kind, CheckResult::Kind::kUnproven) << r.message();
      EXPECT_EQ(r.message().rfind("no seed within 600 s before the first stamp gives its first "
                                  "report",
                                  0),
                0U)
          << r.message();
      EXPECT_TRUE(r.message().ends_with(c.searchSpent
                                            ? " in the work of 262144 generations the search may "
                                              "do: give --seed"
                                            : ": give --seed, or a larger --search-back"))
          << r.message();
    } else {
      EXPECT_EQ(r.kind, CheckResult::Kind::kDifference);
      EXPECT_EQ(r.line, c.line) << r.message();
    }
  }
}

// Genuine captures of both clocks and formats check ok with the options that describe them, the
// counts taken from the capture itself.
TEST(CheckTest, GenuineCapturesOfEveryClockAreOk) {
  constexpr std::uint32_t seed = 1797366505;
  std::mt19937 jitter(3);
  // A loaded live run: each generation 1000 ms and up to 14 ms more after the one before.
  std::vector<DateTime::ClockReading> drifting = {std::chrono::seconds(std::int64_t{seed}) + 999ms};
  for (int i = 1; i < 80; ++i)
    drifting.push_back(drifting.back() + 1000ms + std::chrono::milliseconds(jitter() % 15));
  const StampOf loaded = [&](std::uint64_t i) { return drifting[i]; };
  // The feed at 100 ms, a data set now and then 158 ms late, the next one at once after it, the
  // one after that on time again.
  const StampOf feed100 = [](std::uint64_t i) {
    return std::chrono::seconds(std::int64_t{seed}) + 300ms + 100ms * static_cast<int>(i) +
           (i % 7 == 3   ? 158ms
            : i % 7 == 4 ? 59ms
                         : 0ms);
  };
  // No period: only the order.
  const StampOf fast = [](std::uint64_t i) {
    return std::chrono::seconds(std::int64_t{seed}) + std::chrono::microseconds(37 * i);
  };
  const auto settingsOf = [](sensornet::fleet::Clock clock, std::uint32_t period) {
    CheckSettings s;
    s.clock = clock;
    s.periodMs = period;
    return s;
  };
  const auto virt = [](std::uint32_t period) -> StampOf {
    return [=](std::uint64_t i) { return virtualStamp(seed, i, period); };
  };
  std::vector<std::uint64_t> every;
  for (std::uint64_t g = 0; g < 60; ++g) every.push_back(g);
  const struct {
    const char* what;
    std::string input;
    CheckSettings settings;
    bool jsonl;
  } cases[] = {
      {"a loaded live run, attached at 20", textCapture(seed, {20, 21, 21, 23, 40, 79}, loaded),
       settingsOf(sensornet::fleet::Clock::kReal, 1000), false},
      {"the feed at 100 ms", textCapture(seed, every, feed100),
       settingsOf(sensornet::fleet::Clock::kReal, 100), false},
      {"the feed without pause", textCapture(seed, every, fast),
       settingsOf(sensornet::fleet::Clock::kReal, 0), false},
      {"virtual at 250 ms, attached at 30", textCapture(seed, {30, 31, 35}, virt(250)),
       settingsOf(sensornet::fleet::Clock::kVirtual, 250), false},
      {"virtual without pause", textCapture(seed, {0, 1, 2}, virt(0)),
       settingsOf(sensornet::fleet::Clock::kVirtual, 0), false},
      {"jsonl: the feed at 100 ms", jsonCapture(seed, 0, 30, feed100),
       settingsOf(sensornet::fleet::Clock::kReal, 100), true},
      {"jsonl: virtual at 250 ms, cut in a time",
       jsonCapture(seed, 5, 3, virt(250))
           .substr(0, jsonCapture(seed, 5, 3, virt(250))
                              .rfind('\n', jsonCapture(seed, 5, 3, virt(250)).size() - 2) +
                          45),
       settingsOf(sensornet::fleet::Clock::kVirtual, 250), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckResult r = c.jsonl ? checkJson(c.input, c.settings) : checkText(c.input, c.settings);
    EXPECT_EQ(r.exitCode(), 0) << r.message();
    if (!c.jsonl) {
      EXPECT_NE(r.message().find(std::to_string(countOf(c.input, "\n\n****")) + " reports"),
                std::string::npos)
          << r.message();
    }
  }
}
