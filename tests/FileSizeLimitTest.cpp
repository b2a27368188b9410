// SPDX-License-Identifier: MIT
// A file size limit (ulimit -f) on standard output: each built program reports the failed write
// in one line and ends with status 1, instead of dying by SIGXFSZ with nothing said.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/Process.h"

namespace {

using sensornet::testing::Process;
using sensornet::testing::ProcessOptions;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

TEST(FileSizeLimitTest, EachProgramReportsTheLimitAndEndsWithStatus1) {
  const std::string dir = ::testing::TempDir();
  const std::string pid = std::to_string(getpid());
  // A capture for the checker to read, made by the feed.
  const std::string capture = dir + "sensornet-fsize-capture-" + pid;
  {
    ProcessOptions options;
    options.stdoutPath = capture;
    Process feed({SENSORNET_FEED_BINARY, "--seed", "3", "--count", "2", "--period", "0", "--clock",
                  "virtual"},
                 "", options);
    const int status = feed.waitFor(std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << feed.err;
  }
  struct Case {
    const char* name;
    std::string command;
    std::string err;  // the whole standard error
  };
  const Case cases[] = {
      {"sensornet", quoted(SENSORNET_BINARY),
       "sensornet: writing standard output: File too large\n"},
      {"sensornet-feed", quoted(SENSORNET_FEED_BINARY) + " --count 3 --period 0",
       "sensornet-feed: error: writing standard output: File too large\n"},
      {"sensornet-feed, JSON Lines", quoted(SENSORNET_FEED_BINARY) + " --format jsonl",
       "sensornet-feed: error: writing standard output: File too large\n"},
      {"sensornet-check", quoted(SENSORNET_CHECK_BINARY) + " " + quoted(capture),
       "sensornet-check: error: writing standard output: File too large\n"},
  };
  const std::string out = dir + "sensornet-fsize-out-" + pid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 0 blocks: the first write to the file fails.
    Process p({"/bin/sh", "-c", "ulimit -f 0 && exec " + c.command + " > " + quoted(out)}, "");
    const int status = p.waitFor(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << p.err;
    EXPECT_EQ(p.err, c.err);
  }
  std::remove(out.c_str());
  std::remove(capture.c_str());
}

}  // namespace
