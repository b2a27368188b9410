// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "src/Report.h"
#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using namespace std::chrono_literals;

const std::string kReportStart(sensornet::kReportStart);
const std::string kPublished = "Notification published to";

// A file of this test process alone: ctest runs the tests of this suite in parallel.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(getpid());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

Outcome run(const std::vector<std::string>& argv) {
  Process p(argv, "");
  Outcome r;
  r.status = p.waitFor(30s);
  r.out = p.out;
  r.err = p.err;
  return r;
}

// Runs the checker on `capture` (as a file) with `options` before the file name.
Outcome check(const std::string& capture, std::vector<std::string> options = {}) {
  const std::string path = tempPath("sensornet-check-capture");
  writeFile(path, capture);
  options.insert(options.begin(), SENSORNET_CHECK_BINARY);
  options.push_back(path);
  Outcome r = run(options);
  std::remove(path.c_str());
  return r;
}

// The output of a program run for `duration`, then killed.
std::string liveCapture(const std::vector<std::string>& argv, std::chrono::milliseconds duration) {
  Process p(argv, "");
  p.readFor(duration);
  p.kill(SIGKILL);
  return p.out;
}

// The lines of `text`, each with its newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l;
  return text;
}

// 0-based indices of the lines that start reports (the first of their two empty lines).
std::vector<std::size_t> reportStarts(const std::vector<std::string>& lines) {
  std::vector<std::size_t> starts;
  const std::string stars = std::string(80, '*') + "\n";
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (lines[i] == stars && lines[i - 1] == "\n" && lines[i - 2] == "\n") starts.push_back(i - 2);
  return starts;
}

struct Mutation {
  std::string name;
  std::string capture;
  std::uint64_t line;  // 1-based, where the checker must report it
};

// The five mutations of a text capture, each with the line of its first difference computed from
// the edit itself. Uses reports 1 and 2 (0-based), which must be complete and followed by more.
std::vector<Mutation> mutationsOf(const std::string& capture) {
  const std::vector<std::string> lines = linesOf(capture);
  const std::vector<std::size_t> starts = reportStarts(lines);
  std::vector<Mutation> m;
  if (starts.size() < 4) return m;
  const std::size_t a = starts[1], b = starts[2];

  // A digit of the first temperature value of report 1.
  std::size_t value = a;
  while (lines[value] != "Temperature:\n") ++value;
  ++value;
  std::vector<std::string> digit = lines;
  const std::size_t d = digit[value].find_first_of("0123456789");
  digit[value][d] = digit[value][d] == '9' ? '0' : static_cast<char>(digit[value][d] + 1);
  m.push_back({"one digit changed", joined(digit), value + 1});

  // A value line of report 1's angular velocity table: the next line (a table header) differs.
  std::size_t gone = a;
  while (lines[gone].rfind("Ang.vel x", 0) != 0) ++gone;
  ++gone;
  std::vector<std::string> removed = lines;
  removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(gone));
  m.push_back({"a line removed", joined(removed), gone + 1});

  // A live run may show a generation twice; swapping the halves of two equal reports changes
  // nothing, so the torn pair is the first two different reports from report 1 on.
  const auto report = [&](std::size_t i) {
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                    lines.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
  };
  std::size_t t = 1;
  while (t + 2 < starts.size() && report(t) == report(t + 1)) ++t;
  if (t + 2 < starts.size()) {
    const std::size_t ta = starts[t], tb = starts[t + 1];
    // The pair swaps its second halves: the first line from the middle on where the second
    // differs from the first is where the first is torn.
    const std::size_t half = 600;
    std::vector<std::string> torn(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(ta));
    const auto part = [&](std::size_t from, std::size_t to) {
      torn.insert(torn.end(), lines.begin() + static_cast<std::ptrdiff_t>(from),
                  lines.begin() + static_cast<std::ptrdiff_t>(to));
    };
    part(ta, ta + half);
    part(tb + half, starts[t + 2]);
    part(tb, tb + half);
    part(ta + half, tb);
    part(starts[t + 2], lines.size());
    std::size_t j = half;
    while (tb + j < starts[t + 2] && lines[ta + j] == lines[tb + j]) ++j;
    m.push_back({"two reports' halves swapped", joined(torn), ta + j + 1});
  }

  // The publication line of report 1 (its two lines), and an extra one after report 2's.
  std::size_t pub = a;
  while (pub < b && lines[pub].rfind(kPublished, 0) != 0) ++pub;
  if (pub < b) {
    std::vector<std::string> noLine = lines;
    noLine.erase(noLine.begin() + static_cast<std::ptrdiff_t>(pub),
                 noLine.begin() + static_cast<std::ptrdiff_t>(pub + 2));
    m.push_back({"a publication line removed", joined(noLine), pub + 1});
  }
  std::vector<std::string> added = lines;
  added.insert(added.begin() + static_cast<std::ptrdiff_t>(starts[3]),
               {"Notification published to N3 with criteria Acceleration > 3\n",
                "Acceleration in sample 1 :5\n"});
  m.push_back({"a publication line added", joined(added), starts[3] + 1});
  return m;
}

// The counts a clean check must report, taken from the capture itself: complete reports, and
// the publication lines among them.
void expectCleanSummary(const Outcome& r, const std::string& capture, std::uint64_t minReports) {
  ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  unsigned long long reports = 0, generations = 0, first = 0, last = 0, skipped = 0, repeated = 0,
                     publicationLines = 0, seed = 0, tailBytes = 0, tailLine = 0;
  int end = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(),
                        "ok: %llu reports, %llu generations (%llu-%llu), %llu skipped, %llu "
                        "repeated, %llu publication lines, seed %llu, incomplete tail: %n",
                        &reports, &generations, &first, &last, &skipped, &repeated,
                        &publicationLines, &seed, &end),
            8)
      << r.out;
  const std::string tailText = r.out.substr(static_cast<std::size_t>(end));
  const bool hasTail = tailText != "none\n";
  if (hasTail) {
    int tailEnd = 0;
    ASSERT_EQ(std::sscanf(tailText.c_str(), "%llu bytes at line %llu\n%n", &tailBytes, &tailLine,
                          &tailEnd),
              2)
        << r.out;
    EXPECT_EQ(static_cast<std::size_t>(tailEnd), tailText.size()) << r.out;
  }
  EXPECT_EQ(generations + repeated, reports);
  EXPECT_EQ(last - first + 1, generations + skipped);
  const std::vector<std::string> lines = linesOf(capture);
  std::size_t complete = reportStarts(lines).size();
  std::size_t published = 0;
  for (std::size_t at = capture.find(kPublished); at != std::string::npos;
       at = capture.find(kPublished, at + 1))
    ++published;
  if (hasTail) {
    // The tail: the bytes from the last report start, cut short.
    const std::size_t tail = capture.rfind(kReportStart);
    EXPECT_EQ(tailBytes, capture.size() - tail);
    --complete;
    if (capture.find(kPublished, tail) != std::string::npos) --published;
  }
  EXPECT_EQ(reports, complete);
  EXPECT_GE(complete, minReports);
  EXPECT_EQ(publicationLines, published);
}

void expectMutationsCaught(const std::string& capture, const std::vector<std::string>& options) {
  const std::vector<Mutation> mutations = mutationsOf(capture);
  ASSERT_GE(mutations.size(), 4U);
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    const Outcome r = check(m.capture, options);
    EXPECT_EQ(r.exitCode(), 1) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(':')), "line " + std::to_string(m.line)) << r.out;
  }
}

// The program itself, run for a few seconds: its capture is clean, with the seed it took from
// the clock, and each mutation is caught at its line.
TEST(CheckProgramTest, ProgramCaptureIsCleanAndEveryMutationIsCaught) {
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string capture = liveCapture({SENSORNET_BINARY}, 4600ms);
  const Outcome r = check(capture);
  expectCleanSummary(r, capture, 4);
  const std::size_t at = r.out.find("seed ") + 5;
  const long long seed = std::stoll(r.out.substr(at));
  EXPECT_GE(seed, before.time_since_epoch().count());
  EXPECT_LE(seed, before.time_since_epoch().count() + 2);
  expectMutationsCaught(capture, {});
}

// A feed run with the virtual clock, checked with and without its seed, and with criteria that
// never match: no publication line, so an added one is caught, and the default criteria fail.
TEST(CheckProgramTest, FeedCaptureIsCleanAndEveryMutationIsCaught) {
  const std::string capture = liveCapture({SENSORNET_FEED_BINARY, "--seed", "123456", "--count",
                                           "6", "--period", "0", "--clock", "virtual"},
                                          5s);
  const Outcome withSeed = check(capture, {"--seed", "123456"});
  expectCleanSummary(withSeed, capture, 6);
  EXPECT_NE(withSeed.out.find("6 generations (0-5), 0 skipped, 0 repeated"), std::string::npos);
  expectCleanSummary(check(capture), capture, 6);
  expectMutationsCaught(capture, {});

  const std::vector<std::string> never = {"--criterion", "Pressure > 1e9", "--subscriber", "X"};
  std::vector<std::string> feed = {
      SENSORNET_FEED_BINARY, "--seed", "99", "--count", "5", "--period", "0", "--clock", "virtual"};
  feed.insert(feed.end(), never.begin(), never.end());
  const std::string quiet = liveCapture(feed, 5s);
  expectCleanSummary(check(quiet, never), quiet, 5);
  const std::vector<std::string> lines = linesOf(quiet);
  // Without the seed no seed gives the first report under the default criteria; with it, the
  // first report ends without the publication line the default criteria give.
  const Outcome unproven = check(quiet);
  EXPECT_EQ(unproven.exitCode(), 1);
  EXPECT_EQ(unproven.out, "");
  EXPECT_EQ(unproven.err,
            "sensornet-check: error: no seed within 600 s before the first stamp gives its first "
            "report: give --seed, or a larger --search-back\n");
  const Outcome defaults = check(quiet, {"--seed", "99"});
  EXPECT_EQ(defaults.exitCode(), 1);
  EXPECT_EQ(defaults.out.substr(0, defaults.out.find(':')),
            "line " + std::to_string(reportStarts(lines)[1] + 1))
      << defaults.out;
  expectMutationsCaught(quiet, never);
}

// The feed on the real clock with a period checks ok with that period, and not with another;
// a capture of the virtual clock with reports moved five hours later fails at the first moved
// one under either clock.
TEST(CheckProgramTest, FeedStampsAreProvenUnderTheirClock) {
  const std::string timed =
      liveCapture({SENSORNET_FEED_BINARY, "--count", "12", "--period", "100"}, 5s);
  expectCleanSummary(check(timed, {"--period", "100"}), timed, 12);
  const Outcome slower = check(timed, {"--period", "1000"});
  EXPECT_EQ(slower.exitCode(), 1) << slower.out << slower.err;

  const std::string capture = liveCapture({SENSORNET_FEED_BINARY, "--seed", "42", "--count", "5",
                                           "--period", "0", "--clock", "virtual"},
                                          5s);
  std::string retimed = capture;
  // Every time text of reports 1 to 4 (header and GPS lines), "03:00:4N:000" for N = 3 to 6.
  for (char n = '3'; n <= '6'; ++n) {
    const std::string from = std::string("03:00:4") + n + ":000";
    for (std::size_t at = retimed.find(from); at != std::string::npos; at = retimed.find(from))
      retimed.replace(at, 2, "08");
  }
  ASSERT_NE(retimed, capture);
  const std::uint64_t header = reportStarts(linesOf(capture))[1] + 4;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{},
        std::vector<std::string>{"--clock", "virtual", "--period", "0"}}) {
    const Outcome r = check(retimed, options);
    EXPECT_EQ(r.exitCode(), 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("line " + std::to_string(header) + ": time stamp", 0), 0U) << r.out;
  }
}

// JSON Lines from the feed: clean, and a changed digit or a removed record caught at its line.
TEST(CheckProgramTest, FeedJsonLinesAreCheckedRecordByRecord) {
  const std::string records =
      liveCapture({SENSORNET_FEED_BINARY, "--seed", "2024", "--count", "4", "--period", "0",
                   "--clock", "virtual", "--format", "jsonl"},
                  5s);
  Outcome r = check(records, {"--format", "jsonl"});
  EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("ok: 4 records, seq 0-3, ", 0), 0U) << r.out;
  EXPECT_NE(r.out.find(", seed 2024, incomplete tail: none\n"), std::string::npos) << r.out;

  std::vector<std::string> lines = linesOf(records);
  ASSERT_EQ(lines.size(), 4U);
  std::vector<std::string> changed = lines;
  const std::size_t at = changed[2].find("\"humidity\":[") + 13;
  changed[2][at] = changed[2][at] == '1' ? '2' : '1';
  r = check(joined(changed), {"--format", "jsonl"});
  EXPECT_EQ(r.out.rfind("line 3: expected \"...", 0), 0U) << r.out;
  std::vector<std::string> removed = lines;
  removed.erase(removed.begin() + 1);
  r = check(joined(removed), {"--format", "jsonl"});
  EXPECT_EQ(r.out.rfind("line 2: ", 0), 0U) << r.out;
}

// Standard input by default and as "-"; usage errors (the reason, then "try --help") and
// unreadable input (the reason alone) on stderr, nothing on stdout, exit 2.
TEST(CheckProgramTest, InputsAndUsageErrors) {
  const std::string capture = liveCapture(
      {SENSORNET_FEED_BINARY, "--seed", "5", "--count", "2", "--period", "0", "--clock", "virtual"},
      5s);
  const std::string path = tempPath("sensornet-check-stdin");
  writeFile(path, capture);
  for (const std::string& command :
       {std::string("'") + SENSORNET_CHECK_BINARY + "' < " + path,
        std::string("cat ") + path + " | '" + SENSORNET_CHECK_BINARY + "' --seed 5 -"}) {
    SCOPED_TRACE(command);
    const Outcome r = run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("ok: 2 reports, 2 generations (0-1),", 0), 0U) << r.out;
  }

  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--seed", "-1"}, "--seed"},
      {{"--seed", "4294967296"}, "--seed"},
      {{"--seed", "1e3"}, "--seed"},
      {{"--seed"}, "--seed"},
      {{"--format", "csv"}, "--format"},
      {{"--clock", "wall"}, "--clock: unknown clock 'wall'"},
      {{"--period", "86400001"}, "--period"},
      {{"--period", "-5"}, "--period"},
      {{"--search-back", "86401"}, "--search-back"},
      {{"--search-back", "1.5"}, "--search-back"},
      {{"--criterion", "a", "--criterion", "b", "--criterion", "c", "--criterion", "d"},
       "fourth criterion"},
      {{"--criterion", "\xff\xfe"}, "not valid UTF-8"},
      {{"--subscriber", "\xc0\xaf"}, "not valid UTF-8"},
      {{"--bogus"}, "--bogus"},
      {{path, path}, "unexpected argument: "},
      {{"/nonexistent/capture"}, "cannot open /nonexistent/capture: No such file or directory"},
      {{"/"}, "reading /: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {SENSORNET_CHECK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = run(argv);
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("sensornet-check: error: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    const bool fileError = c.error.rfind("cannot open", 0) == 0 || c.error.rfind("reading", 0) == 0;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), fileError ? 1 : 2) << r.err;
    if (!fileError) {
      EXPECT_TRUE(r.err.ends_with("\ntry --help\n")) << r.err;
    }
  }
  const Outcome help = run({SENSORNET_CHECK_BINARY, "--help"});
  EXPECT_EQ(help.exitCode(), 0);
  for (const char* option : {"--seed", "--format", "--criterion", "--subscriber", "--clock",
                             "--period", "--search-back", "FILE"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  std::remove(path.c_str());
}

// A line of 100 MB: exit 1 at its line once the bytes before a first report could no longer be
// the rest of one, with the memory of a few megabytes, not of the line.
TEST(CheckProgramTest, HugeLineKeepsMemoryBounded) {
  const std::string path = tempPath("sensornet-check-huge");
  {
    std::ofstream out(path, std::ios::binary);
    out << "first\n";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) out << block;
  }
  Process p({SENSORNET_CHECK_BINARY, path}, "");
  const int status = p.waitFor(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(p.out, "line 2: no report start in the first " +
                       std::to_string(65536 + 4 * 4096 + 256) + " bytes\n");
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kilobytes";  // the largest child so far
  std::remove(path.c_str());
}

// Too little memory to check (or to feed): one line naming it on stderr and exit 1, never an
// abort. The limit is set in a child shell, so only the program under it feels it.
// AddressSanitizer reserves terabytes of shadow memory at start, so under any `ulimit -v` that
// could run out a sanitized program cannot even start.
#if defined(__SANITIZE_ADDRESS__)
#define SENSORNET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SENSORNET_ADDRESS_SANITIZER 1
#endif
#endif

TEST(CheckProgramTest, OutOfMemoryIsOneLineAndStatusOne) {
#ifdef SENSORNET_ADDRESS_SANITIZER
  GTEST_SKIP() << "a program under AddressSanitizer cannot start under a memory limit";
#endif
  const std::string capture = liveCapture(
      {SENSORNET_FEED_BINARY, "--seed", "5", "--count", "2", "--period", "0", "--clock", "virtual"},
      5s);
  const std::string path = tempPath("sensornet-check-memory");
  writeFile(path, capture);
  const struct {
    std::string program;
    std::string args;
  } cases[] = {
      {"sensornet-check", std::string("'") + SENSORNET_CHECK_BINARY + "' " + path},
      {"sensornet-feed",
       std::string("'") + SENSORNET_FEED_BINARY + "' --count 1 --period 0 --format jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A limit the program starts under (the dynamic loader and the C++ runtime fit) but cannot
    // work in; found by trying, as the libraries' sizes differ between machines. Below it the
    // loader or the libraries' own start-up fail, before the program runs. The smallest limit
    // (in steps of 100 KB) the program does its work under is found by halving [4000, 256000] KB
    // (a thread's stack alone takes 8 MB of address space), some 12 runs where a walk up in
    // steps took over 200; the out-of-memory line must then come from a step just below it.
    const auto under = [&](int kilobytes) {
      return run({"/bin/sh", "-c",
                  "ulimit -v " + std::to_string(kilobytes) + " && exec " + c.args + " 2>&1"});
    };
    int enough = 256000;  // works under it
    int tooLittle = 4000;
    ASSERT_EQ(under(enough).exitCode(), 0) << "256,000 KB are not enough";
    ASSERT_NE(under(tooLittle).exitCode(), 0) << "4,000 KB are enough";
    while (enough - tooLittle > 100) {
      const int middle = tooLittle + (enough - tooLittle) / 200 * 100;
      (under(middle).exitCode() == 0 ? enough : tooLittle) = middle;
    }
    bool seen = false;
    for (int kilobytes = tooLittle; kilobytes >= 4000 && kilobytes > enough - 1000 && !seen;
         kilobytes -= 100) {
      const Outcome r = under(kilobytes);
      if (r.out == c.program + ": error: out of memory\n") {
        EXPECT_EQ(r.exitCode(), 1);
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << "no limit below " << enough << " KB gave the out-of-memory line";
  }
  std::remove(path.c_str());
}

// Criteria and subscriber texts: both programs take the same longest one, so whatever the feed
// writes can be checked, and both refuse one byte more.
TEST(CheckProgramTest, OneLimitForCriteriaInBothPrograms) {
  const std::string longest(4096, 'c');
  const std::vector<std::string> subscription = {"--criterion", longest, "--subscriber",
                                                 std::string(4096, 's')};
  std::vector<std::string> feed = {
      SENSORNET_FEED_BINARY, "--seed", "8", "--count", "2", "--period", "0", "--clock", "virtual"};
  feed.insert(feed.end(), subscription.begin(), subscription.end());
  for (const char* format : {"text", "jsonl"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> argv = feed;
    argv.insert(argv.end(), {"--format", format});
    const std::string capture = liveCapture(argv, 5s);
    std::vector<std::string> options = subscription;
    options.insert(options.end(), {"--format", format, "--clock", "virtual"});
    const Outcome r = check(capture, options);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
  }
  for (const char* program : {SENSORNET_FEED_BINARY, SENSORNET_CHECK_BINARY}) {
    SCOPED_TRACE(program);
    const Outcome r = run({program, "--criterion", longest + "c"});
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_NE(r.err.find("is longer than 4096 bytes"), std::string::npos) << r.err;
  }
}

// A summary that cannot be written: the reason on stderr and exit 1.
TEST(CheckProgramTest, WriteErrorOnStdout) {
  const std::string capture = liveCapture(
      {SENSORNET_FEED_BINARY, "--seed", "5", "--count", "1", "--period", "0", "--clock", "virtual"},
      5s);
  const std::string path = tempPath("sensornet-check-full");
  writeFile(path, capture);
  sensornet::testing::ProcessOptions full;
  full.stdoutPath = "/dev/full";
  Process p({SENSORNET_CHECK_BINARY, path}, "", full);
  const int status = p.waitFor(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(p.err, "sensornet-check: error: writing standard output: No space left on device\n");
  std::remove(path.c_str());
}

// A login written into the broker address, "USER:PASSWORD@HOST", is a usage error of both
// programs, which share the reading of --mqtt: it names the options that take a login and shows
// nothing of the address, since any part of it may be the secret (a user who forgot the ':'
// makes the password the user name; one who forgot the '@' of a second login, the host).
struct LoginCase {
  const char* name;
  std::vector<std::string> args;  // after the program
};

class LoginInAddressTest : public ::testing::TestWithParam<std::tuple<const char*, LoginCase>> {};

TEST_P(LoginInAddressTest, IsAUsageErrorThatShowsNothingOfTheAddress) {
  const auto& [program, c] = GetParam();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome r = run(argv);
  EXPECT_EQ(r.exitCode(), 2) << r.out << r.err;
  EXPECT_NE(r.err.find("--username"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--password-file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: --mqtt: "), std::string::npos) << r.err;
  for (const char* secret : {"s3cr3tpw", "mqttalice", "18831", "127.0.0.1", "[::1]", "h0st"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in: " << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in: " << r.out;
  }
}

const LoginCase kLoginCases[] = {
    {"UserAndPasswordInUrl", {"--mqtt", "mqtt://mqttalice:s3cr3tpw@127.0.0.1:18831"}},
    {"TlsUrl", {"--mqtt", "mqtts://mqttalice:s3cr3tpw@127.0.0.1"}},
    {"BareHost", {"--mqtt", "mqttalice:s3cr3tpw@127.0.0.1:18831"}},
    {"PasswordAlone", {"--mqtt", "mqtt://s3cr3tpw@h0st"}},
    {"BareHostPasswordAlone", {"--mqtt", "s3cr3tpw@h0st:18831"}},
    {"IPv6", {"--mqtt", "mqtt://mqttalice:s3cr3tpw@[::1]:18831"}},
    {"EqualsForm", {"--mqtt=mqtt://mqttalice:s3cr3tpw@127.0.0.1:18831"}},
    {"AtInPassword", {"--mqtt", "mqtt://mqttalice:s3cr@3tpw@127.0.0.1"}},
    // Reasons that would otherwise come beside the text: a path, a scheme, a bad port.
    {"WithPath", {"--mqtt", "mqtt://mqttalice:s3cr3tpw@h0st/topic"}},
    {"UnknownScheme", {"--mqtt", "ftp://mqttalice:s3cr3tpw@h0st"}},
    {"BadPort", {"--mqtt", "mqttalice:s3cr3tpw@h0st:99999"}},
    // The login options given too do not let the address through.
    {"BesideUsername", {"--username", "u", "--mqtt", "mqtt://mqttalice:s3cr3tpw@127.0.0.1:18831"}},
};

INSTANTIATE_TEST_SUITE_P(BothPrograms, LoginInAddressTest,
                         ::testing::Combine(::testing::Values(SENSORNET_FEED_BINARY,
                                                              SENSORNET_CHECK_BINARY),
                                            ::testing::ValuesIn(kLoginCases)),
                         [](const ::testing::TestParamInfo<LoginInAddressTest::ParamType>& info) {
                           const std::string program = std::get<0>(info.param);
                           return std::string(program.ends_with("feed") ? "Feed" : "Check") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
