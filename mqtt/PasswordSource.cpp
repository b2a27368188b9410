// SPDX-License-Identifier: MIT
#include "mqtt/PasswordSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sensornet::mqtt {

bool loadPassword(const MqttSettings& settings, std::optional<std::string>& password,
                  std::string& error) {
  password.reset();
  if (settings.username.empty()) return true;  // MQTT has no password without a user name
  if (!settings.passwordFile.empty()) {
    const auto cannot = [&](int code) {
      error = "cannot read the password file " + settings.passwordFile + ": " + std::strerror(code);
      return false;
    };
    // O_NONBLOCK: a FIFO without a writer must not hold the start; only a regular file is read.
    const int fd = open(settings.passwordFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return cannot(errno);
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      error = "cannot read the password file " + settings.passwordFile + ": not a regular file";
      return false;
    }
    // One buffer of its final size, read into with read(2) and never copied: the password is
    // only ever in it, and the caller wipes it. One byte more than MQTT allows tells a longer
    // line from one just at the bound.
    std::string& text = password.emplace(kMaxPasswordBytes + 1, '\0');
    std::size_t size = 0;
    int failure = 0;
    while (size < text.size() && text.find('\n') >= size) {
      const ssize_t got = read(fd, text.data() + size, text.size() - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failure = errno;
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
    }
    close(fd);
    std::size_t end = std::min(text.find('\n'), size);
    if (end > 0 && text[end - 1] == '\r') --end;
    // What follows the first line, and the line end, goes before the buffer is cut.
    explicit_bzero(text.data() + end, text.size() - end);
    text.resize(end);
    // A NUL would end the password where libmosquitto reads it as a C string: a silently
    // shorter password, so it is refused instead.
    const bool nul = text.find('\0') != std::string::npos;
    if (failure != 0 || end > kMaxPasswordBytes || nul) {
      explicit_bzero(text.data(), text.size());
      password.reset();
      if (failure != 0) return cannot(failure);
      error = "the password in the file " + settings.passwordFile +
              (nul ? " holds a NUL byte, which MQTT client libraries cut it at"
                   : " is longer than the 65535 bytes MQTT allows");
      return false;
    }
    return true;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at the start, before any thread runs.
  if (char* value = std::getenv(kPasswordVariable); value != nullptr) {
    password = value;
    // The environment is readable in /proc/PID/environ as long as the process runs: wipe the
    // bytes there (the block the kernel set up stays), then drop the variable.
    explicit_bzero(value, std::strlen(value));
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above, before any thread runs.
    unsetenv(kPasswordVariable);
  }
  return true;
}

}  // namespace sensornet::mqtt
