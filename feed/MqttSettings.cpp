// SPDX-License-Identifier: MIT
#include "MqttSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sensornet::feed {

std::string MqttSettings::brokerName() const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(effectivePort());
}

std::string MqttSettings::trustName() const {
  if (caFile.empty() && caPath.empty()) return "the system's CA store";
  if (caPath.empty()) return "--cafile " + caFile;
  if (caFile.empty()) return "--capath " + caPath;
  return "--cafile " + caFile + " and --capath " + caPath;
}

std::optional<std::string> parseBrokerAddress(std::string_view text, MqttSettings& settings) {
  bool tls = false;
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = text.substr(0, scheme);
    if (name != "mqtt" && name != "mqtts") return "has an unknown scheme (mqtt:// or mqtts://)";
    tls = name == "mqtts";
    text.remove_prefix(scheme + 3);
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
      if (slash + 1 != text.size()) return "has a path after the address, which MQTT does not use";
      text.remove_suffix(1);
    }
  }
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "has '[' without ']'";
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "has text after ']' that is not ':PORT'";
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // One colon separates the port; several without brackets are an IPv6 address alone.
    if (text.find(':') == colon) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return "has no host";
  int value = 0;
  if (port) {
    if (port->empty() || port->size() > 5) return "has no port from 1 to 65535 after ':'";
    for (const char c : *port) {
      if (c < '0' || c > '9') return "has no port from 1 to 65535 after ':'";
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return "has no port from 1 to 65535 after ':'";
  }
  settings.host.assign(host);
  settings.port = value;
  settings.tls = settings.tls || tls;
  return std::nullopt;
}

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

}  // namespace sensornet::feed
