#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "Process.h"
#include "ReportReplay.h"

namespace {

using namespace std::chrono_literals;

// Finds the seed of a run from its first report: the generator seeds with the whole-second clock
// just before it stamps its first generation, so the seed is that second or the one before.
std::optional<std::uint32_t> seedOf(const std::string& firstPublication) {
  const std::optional<DateTime::ClockReading> reading = stampReading(firstPublication);
  if (!reading) return std::nullopt;
  const auto second = std::chrono::floor<std::chrono::seconds>(*reading).count();
  for (const auto seed : {second, second - 1}) {
    Replayer replay(static_cast<std::uint32_t>(seed));
    if (replay.match(firstPublication, 0)) return static_cast<std::uint32_t>(seed);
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
  EXPECT_TRUE(seed.has_value()) << "the first report is not the first generation of its seed";
  if (!seed) return 0;
  Replayer replay(*seed);
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(std::count(pieces[i].begin(), pieces[i].end(), '\n') -
                  (pieces[i].find("Notification published to") == std::string::npos ? 0 : 2),
              1227);
    EXPECT_TRUE(replay.match(pieces[i], 20)) << "publication " << i << " is no whole generation";
  }
  return pieces.size() - 1;
}

TEST(EndToEndTest, RunsPublishesOnceASecondAndNeverEnds) {
  Process p({SENSORNET_BINARY, "--help", "-x", "extra"}, "some input\nthat is never read\n");
  ASSERT_TRUE(p.started());
  p.readFor(3500ms);
  EXPECT_TRUE(p.running()) << "the program ended by itself";
  const int status = p.kill(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(p.err, "");
  ASSERT_EQ(p.out.substr(0, reportStart().size()), reportStart());
  // A publication at 0 s, 1 s, 2 s and 3 s: at least three of them complete.
  EXPECT_GE(checkRun(p.out), 3U);
  // With these criteria a generation nearly always has an acceleration above 3.
  EXPECT_NE(p.out.find("Notification published to N3 with criteria "), std::string::npos);
}

}  // namespace
