#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "CheckSettings.h"
#include "DateTime.h"
#include "Generation.h"
#include "InputReader.h"
#include "JsonLines.h"
#include "JsonLinesChecker.h"
#include "Matching.h"
#include "Program.h"
#include "Report.h"
#include "StampParser.h"
#include "TextChecker.h"

namespace {

using sensornet::CheckResult;
using sensornet::CheckSettings;
using sensornet::InputReader;
using namespace std::chrono_literals;

// Generation i of `seed` is stamped `base` + i seconds (UTC) and 250 ms.
DateTime::ClockReading stampOf(std::uint32_t base, std::uint64_t i) {
  return std::chrono::seconds{base + i} + 250ms;
}

// The publications of generations `shown` (non-decreasing) of `seed`, as `sensornet` prints them
// with its own subscription, from a replay of the seed.
std::string textCapture(std::uint32_t seed, const std::vector<std::uint64_t>& shown,
                        std::uint32_t base) {
  std::mt19937 rng(seed);
  const sensornet::Criteria criteria = sensornet::programCriteria();
  Notification data;
  std::ostringstream out;
  std::uint64_t generated = 0;
  for (const std::uint64_t g : shown) {
    while (generated <= g) data.generate(rng, stampOf(base, generated++));
    sensornet::writePublication(out, data, sensornet::kProgramSubscriber, criteria);
  }
  return out.str();
}

// Records of generations first .. first + count - 1 of `seed`, as sensornet-feed writes them.
std::string jsonCapture(std::uint32_t seed, std::uint64_t first, std::uint64_t count) {
  std::mt19937 rng(seed);
  Notification data;
  const sensornet::Criteria criteria = CheckSettings().criteria;
  std::string out;
  for (std::uint64_t i = 0; i < first + count; ++i) {
    data.generate(rng, stampOf(seed, i));
    if (i < first) continue;
    sensornet::appendJsonRecord(out, i, seed, data, "N3", criteria,
                                sensornet::findMatch(criteria, data));
    out += '\n';
  }
  return out;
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
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

CheckResult checkText(const std::string& input, const CheckSettings& settings = {},
                      std::size_t chunk = 1 << 16) {
  InputReader in(input, chunk);
  return sensornet::checkText(in, settings);
}

CheckResult checkJson(const std::string& input, const CheckSettings& settings = {}) {
  InputReader in(input);
  return sensornet::checkJsonLines(in, settings);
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

// The seed is the stamp's second, or one or two before; three before is out of reach, and the
// report is then shown against the best candidate, at its first value line.
TEST(CheckTest, RecoversTheSeedFromTheFirstStamp) {
  const std::uint32_t seed = 5000;
  for (const std::uint32_t lag : {0U, 1U, 2U, 3U}) {
    SCOPED_TRACE(lag);
    const CheckResult r = checkText(textCapture(seed, {0, 1}, seed + lag));
    if (lag <= 2) {
      EXPECT_EQ(r.message().rfind("ok: 2 reports", 0), 0U) << r.message();
      EXPECT_NE(r.message().find("seed 5000,"), std::string::npos) << r.message();
    } else {
      EXPECT_EQ(r.exitCode(), 1) << r.message();
      EXPECT_EQ(r.line, 7U) << r.message();  // two empty lines, stars, header, stars, table header
    }
  }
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
  const std::size_t value = one.find("\n", one.find("Acceleration x")) + 1;  // line 7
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
    const CheckResult r = c.jsonl ? checkJson(c.input) : checkText(c.input);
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
    const sensornet::StampReading r = sensornet::parseStamp(text);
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
    EXPECT_FALSE(sensornet::parseStamp(text).ok);
  }
  const sensornet::StampReading iso = sensornet::parseIso8601Stamp("2026-12-15T23:33:30.162+03:00");
  ASSERT_TRUE(iso.ok);
  EXPECT_EQ(iso.reading,
            std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}.time_since_epoch() + 20h +
                33min + 30s + 162ms);
  EXPECT_FALSE(sensornet::parseIso8601Stamp("2026-02-30T23:33:30.162+03:00").ok);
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
  for (const char* start :
       {R"({"seq":1,"se)", R"({"seq":1,"seed":808,"ti)", R"({"seq":1,"seed":808,"time":"1970-01-)",
        R"({"seq":1,"sed":808)", R"({"seq":1,"seed":808,"time":"1970-01-0x)"}) {
    SCOPED_TRACE(start);
    const CheckResult ended = checkJson(records.substr(0, second) + start + "\n");
    EXPECT_EQ(ended.exitCode(), 1) << ended.message();
    EXPECT_EQ(ended.line, 2U) << ended.message();
  }
  for (const char* start : {R"({"seq":1,"sed":808)", R"({"seq":1,"seed":808,"time":"1970-01-0x)"}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(checkJson(records.substr(0, second) + start).line, 2U);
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
