#include "MqttSettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace sensornet::feed {

std::string MqttSettings::brokerName() const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(effectivePort());
}

std::optional<std::string> parseBrokerAddress(std::string_view text, MqttSettings& settings) {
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
  return std::nullopt;
}

bool loadPassword(const MqttSettings& settings, std::optional<std::string>& password,
                  std::string& error) {
  password.reset();
  if (settings.username.empty()) return true;  // MQTT has no password without a user name
  if (!settings.passwordFile.empty()) {
    std::ifstream in(settings.passwordFile);
    if (!in) {
      error =
          "cannot read the password file " + settings.passwordFile + ": " + std::strerror(errno);
      return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return true;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at the start, before any thread runs.
  if (const char* value = std::getenv(kPasswordVariable); value != nullptr) password = value;
  return true;
}

}  // namespace sensornet::feed
