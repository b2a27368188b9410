// SPDX-License-Identifier: MIT
#include "mqtt/ClientCreation.h"

#include <mosquitto.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace sensornet::mqtt {

// Reads at most 4095 bytes of the status file; the "e" mode flag asks glibc for close-on-exec. Any
// failure to open, find the key or parse a number gives false, so an unknown count never passes
// for one thread.
bool onlyThreadRunning() {
  std::FILE* const status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char text[4096] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, status);
  std::fclose(status);
  const std::string_view lines(text, got);
  // The leading newline anchors the key at the start of a line.
  constexpr std::string_view kKey = "\nThreads:";
  std::size_t at = lines.find(kKey);
  if (at == std::string_view::npos) return false;
  at = lines.find_first_not_of(" \t", at + kKey.size());
  if (at == std::string_view::npos) return false;
  long threads = 0;
  // from_chars stops at the newline, so "Threads:\t1\n" yields 1.
  const auto result = std::from_chars(lines.data() + at, lines.data() + lines.size(), threads);
  return result.ec == std::errc() && threads == 1;
}

mosquitto* newClientWithoutWakePair(const std::string& id, bool cleanSession, void* userdata) {
  rlimit limit = {};
  // The limit is lowered only after getrlimit has saved it, and `lowered` records whether there is
  // anything to restore.
  const bool lowered = getrlimit(RLIMIT_NOFILE, &limit) == 0 && [&] {
    rlimit none = limit;
    none.rlim_cur = 0;
    return setrlimit(RLIMIT_NOFILE, &none) == 0;
  }();
  mosquitto* const client = mosquitto_new(id.c_str(), cleanSession, userdata);
  // Restoring the limit could overwrite errno from mosquitto_new.
  const int saved = errno;
  if (lowered) setrlimit(RLIMIT_NOFILE, &limit);
  errno = saved;
  return client;
}

}  // namespace sensornet::mqtt
