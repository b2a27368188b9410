// SPDX-License-Identifier: MIT
#include "testing/NatsBroker.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "/usr/sbin/nats-server";
// JetStream starts before the MQTT listener; both take longer than mosquitto does.
constexpr auto kStartBound = std::chrono::seconds(15);

}  // namespace

NatsBroker::NatsBroker() {
  std::string pattern = std::filesystem::temp_directory_path() / "sensornet-nats-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = pattern;
  const int clientPort = freeLoopbackPort();
  mqttPort_ = freeLoopbackPort();
  {
    // The MQTT listener needs JetStream, and JetStream a server name.
    std::ofstream conf(dir_ + "/nats.conf");
    conf << "server_name: sensornet_test\n"
         << "listen: 127.0.0.1:" << clientPort << "\n"
         << "jetstream { store_dir: \"" << dir_ << "/jetstream\" }\n"
         << "mqtt { listen: 127.0.0.1:" << mqttPort_ << " }\n";
    if (!conf) {
      error_ = "cannot write nats.conf";
      return;
    }
  }
  const std::string conf = dir_ + "/nats.conf";
  const std::string logPath = dir_ + "/nats.log";
  pid_ = startLoggedServer(kServer, conf, logPath);
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "nats-server ended at its start: " + log();
      return;
    }
    // Its own word that it listens on the port: another process may have taken it since
    // freeLoopbackPort(), and would answer the connections of the test in its place.
    if (log().find("Listening for MQTT clients on mqtt://127.0.0.1:" + std::to_string(mqttPort_)) !=
            std::string::npos &&
        loopbackAccepts(mqttPort_)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  error_ = "nats-server did not accept MQTT connections: " + log();
}

NatsBroker::~NatsBroker() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string NatsBroker::log() const {
  std::ostringstream text;
  const std::ifstream in(dir_ + "/nats.log");
  if (in) text << in.rdbuf();
  return text.str();
}

void NatsBroker::stop() {
  if (pid_ <= 0) return;
  endBrokerProcess(pid_);
  pid_ = -1;
}

}  // namespace sensornet::testing
