// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/Process.h"
#include "testing/ReportReplay.h"

namespace {

using namespace sensornet::testing;
using sensornet::kReportFlushPoints;
using sensornet::kReportLines;

using namespace std::chrono_literals;

// How many generations may come before the first publication. The publisher waits until some
// generation exists; a woken publisher that is not scheduled for a whole period can lose the lock
// to the next generation.
constexpr std::size_t kFirstLookAhead = 2;

// Finds the seed of a run from its first report: the generator seeds with the whole-second clock
// just before it stamps its first generation, so the seed is the first report's second or one of
// the seconds before it, one more for each generation the publisher may have missed.
std::optional<std::uint32_t> seedOf(const std::string& firstPublication) {
  const std::optional<DateTime::ClockReading> reading = stampReading(firstPublication);
  if (!reading) return std::nullopt;
  const auto second = std::chrono::floor<std::chrono::seconds>(*reading).count();
  for (std::size_t back = 0; back <= kFirstLookAhead + 1; ++back) {
    const auto seed = static_cast<std::uint32_t>(second - static_cast<std::int64_t>(back));
    Replayer replay(seed);
    if (replay.match(firstPublication, kFirstLookAhead)) return seed;
  }
  return std::nullopt;
}

// Checks the complete publications of a run (all but the last piece, which the kill may have cut)
// against a replay of its seed; returns how many there were.
std::size_t checkRun(const std::string& out) {
  std::string prefix;
  const std::vector<std::string> pieces = splitPublications(out, &prefix);
  EXPECT_EQ(prefix, "") << "text before the first report";
  if (pieces.size() < 2) return 0;
  const std::optional<std::uint32_t> seed = seedOf(pieces[0]);
  EXPECT_TRUE(seed.has_value()) << "the first report is none of the first generations of a seed";
  if (!seed) return 0;
  Replayer replay(*seed);
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(std::count(pieces[i].begin(), pieces[i].end(), '\n') -
                  (pieces[i].find("Notification published to") == std::string::npos ? 0 : 2),
              static_cast<std::ptrdiff_t>(kReportLines));
    EXPECT_TRUE(replay.match(pieces[i], 20)) << "publication " << i << " is no whole generation";
  }
  return pieces.size() - 1;
}

// The program run against three kinds of reader: one that reads all along (with arguments and
// input the program must ignore), one that stalls at first so that the program blocks in a
// publication with the pipe full, and one that pauses on a non-blocking standard output (as some
// parents leave it), where a write that would block waits for room and goes on with the same
// bytes. The program never ends by itself, writes nothing on standard error, and once reading
// resumes every complete report is one whole generation of its seed, in order: the generator
// waits for a blocked publication rather than tear the data set being printed.
TEST(EndToEndTest, RunsPublishesWholeGenerationsToEveryReader) {
  ProcessOptions nonBlocking;
  nonBlocking.nonBlockingStdout = true;
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
    ProcessOptions options;
    std::chrono::milliseconds pause;  // before the first read
    std::chrono::milliseconds reading;
    std::size_t reports;  // complete reports at least
  } cases[] = {
      // Publications at 0 s, 1 s, 2 s and 3 s: at least three of them complete.
      {"a reader all along",
       {"--help", "-x", "extra"},
       "some input\nthat is never read\n",
       {},
       0ms,
       3700ms,
       3},
      // Nothing read: the 64 KiB pipe fills within the first two reports.
      {"a stalled reader", {}, "", {}, 4500ms, 3000ms, 3},
      // The pipe fills within the second report; publications at 0 s to 8 s, the last maybe cut.
      {"a non-blocking standard output", {}, "", nonBlocking, 3000ms, 6000ms, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command = {SENSORNET_BINARY};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Process p(command, c.input, c.options);
    ASSERT_TRUE(p.started());
    std::this_thread::sleep_for(c.pause);
    EXPECT_TRUE(p.running()) << "the program ended by itself";
    p.readFor(c.reading);
    EXPECT_TRUE(p.running()) << "the program ended by itself: " << p.err;
    const int status = p.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(p.err, "");
    ASSERT_EQ(p.out.substr(0, reportStart().size()), reportStart());
    EXPECT_GE(checkRun(p.out), c.reports);
    // With the program's criteria a generation nearly always has an acceleration above 3.
    EXPECT_NE(p.out.find("Notification published to N3 with criteria "), std::string::npos);
  }
}

// Any other write error is permanent: one line on standard error naming it, and exit status 1,
// promptly, instead of a process that never prints again.
TEST(EndToEndTest, PermanentWriteErrorEndsWithStatusOne) {
  ProcessOptions full;
  full.stdoutPath = "/dev/full";
  ProcessOptions closed;
  closed.closeStdout = true;
  ProcessOptions brokenPipe;  // the reader is gone and the parent left SIGPIPE ignored
  brokenPipe.ignoreSigpipe = true;
  const struct {
    const char* what;
    ProcessOptions options;
    bool closeReader;
    int error;
  } cases[] = {
      {"/dev/full", full, false, ENOSPC},
      {"closed stdout", closed, false, EBADF},
      {"broken pipe, SIGPIPE ignored", brokenPipe, true, EPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    Process p({SENSORNET_BINARY}, "", c.options);
    ASSERT_TRUE(p.started());
    if (c.closeReader) p.closeStdout();
    const int status = p.waitFor(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(p.err,
              std::string("sensornet: writing standard output: ") + std::strerror(c.error) + "\n");
  }
}

// Standard broken-pipe behaviour: the program ends as soon as its reader has gone.
TEST(EndToEndTest, EndsPromptlyWhenTheReaderCloses) {
  const std::string command =
      std::string("'") + SENSORNET_BINARY + "' | head -n 5; echo \"status ${PIPESTATUS[0]}\"";
  const auto start = std::chrono::steady_clock::now();
  Process p({"/bin/bash", "-c", command}, "");
  ASSERT_TRUE(p.started());
  p.readFor(10s);  // returns once bash, which waits for the whole pipeline, has closed its output
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 3s);
  // The five lines head printed: two empty lines, the asterisks, the header, the asterisks.
  const std::string stars(sensornet::kReportStars, '*');
  std::istringstream lines(p.out);
  std::string l[5];
  for (std::string& one : l) std::getline(lines, one);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], stars);
  EXPECT_EQ(l[3].rfind("Notification coming from: N1 at: ", 0), 0U) << l[3];
  EXPECT_EQ(l[4], stars);
  EXPECT_NE(p.out.find("status 141"), std::string::npos) << "not ended by SIGPIPE: " << p.out;
}

// One write system call per flush point: 910 per report, one more for a publication line.
TEST(EndToEndTest, OneWritePerFlushPoint) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = testing::TempDir() + "sensornet-writes.trace";
  Process p({"/usr/bin/strace", "-f", "-qq", "-e", "trace=write", "-o", trace, SENSORNET_BINARY},
            "");
  ASSERT_TRUE(p.started());
  // Until four reports have come whole (a fifth begun), however slow a loaded machine is: a fixed
  // 3.5 s saw fewer than three under strace on a busy machine.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (splitPublications(p.out, nullptr).size() < 5 && std::chrono::steady_clock::now() < until)
    p.readFor(100ms);
  // Stop the traced program; strace ends with it.
  std::ifstream children("/proc/" + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) +
                         "/children");
  pid_t child = 0;
  ASSERT_TRUE(children >> child);
  ::kill(child, SIGKILL);
  p.readFor(5s);

  // The writes of each report as strace saw them; a write the kill cut short shows no count of
  // bytes ("= ?"), which only the last report may hold.
  struct Publication {
    std::size_t writes = 0;
    std::size_t bytes = 0;
    bool whole = true;
  };
  std::ifstream in(trace);
  std::string lineText;
  std::vector<Publication> publications;
  while (std::getline(in, lineText)) {
    const std::size_t at = lineText.find("write(1, ");
    if (at == std::string::npos) continue;
    // strace shows the bytes escaped, so a report's first write starts with a quote, two
    // backslash-n pairs and asterisks.
    const std::string reportWrite = "\"\\n\\n****";
    if (lineText.compare(at + 9, reportWrite.size(), reportWrite) == 0) publications.emplace_back();
    if (publications.empty()) continue;
    Publication& last = publications.back();
    ++last.writes;
    const std::size_t equals = lineText.rfind(" = ");
    std::size_t written = 0;
    const char* end = lineText.data() + lineText.size();
    const auto [next, error] = equals == std::string::npos
                                   ? std::from_chars(end, end, written)
                                   : std::from_chars(lineText.data() + equals + 3, end, written);
    if (error != std::errc() || next != end) last.whole = false;
    last.bytes += written;
  }
  ASSERT_GE(publications.size(), 3U);
  publications.pop_back();  // the last one may have been cut short
  const std::vector<std::string> pieces = splitPublications(p.out, nullptr);
  ASSERT_GE(pieces.size(), publications.size());
  for (std::size_t i = 0; i < publications.size(); ++i) {
    const bool hasLine = pieces[i].find("Notification published to") != std::string::npos;
    EXPECT_EQ(publications[i].writes, kReportFlushPoints + (hasLine ? 1 : 0))
        << "publication " << i;
    ASSERT_TRUE(publications[i].whole) << "publication " << i;
    // Every byte the program wrote for it reached the reader, and no other.
    EXPECT_EQ(publications[i].bytes, pieces[i].size()) << "publication " << i;
  }
}

}  // namespace
