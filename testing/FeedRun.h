// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_FEEDRUN_H_
#define SENSORNET_TESTING_FEEDRUN_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "feed/FeedLoop.h"
#include "feed/FeedOptions.h"
#include "feed/FormattedOutput.h"

namespace sensornet::testing {

// Runs the feed in process, in `options.format`, to a temporary file and returns what it wrote,
// or "tmpfile failed". For the tests that link the feed's library.
inline std::string runFeedToText(const feed::FeedOptions& options, std::uint32_t seed) {
  std::FILE* const file = std::tmpfile();
  if (file == nullptr) return "tmpfile failed";
  const int fd = fileno(file);
  {
    feed::FormattedOutput output(fd, options.format, options.subscriber, options.criteria,
                                 options.csvLineEnd);
    feed::runFeed(options, seed, output);
  }
  std::string text;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  std::fclose(file);
  return text;
}

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_FEEDRUN_H_
