// SPDX-License-Identifier: MIT
#include "testing/NatsCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/MosquittoBroker.h"
#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// startLoggedServer runs this path directly; if the binary is missing, the child exits 127 at
// once, and start() reports that as a server that "ended at its start".
constexpr const char* kServer = "/usr/sbin/nats-server";
// Three servers elect a JetStream leader among them after their routes are up.
constexpr auto kFormBound = std::chrono::seconds(30);

}  // namespace

// HTTP/1.0 makes the server close the connection after its answer, so reading stops when read()
// returns 0 or after one second. Any failure (socket, connect, short write, no reply) leaves no
// blank line in the answer, so the result is empty.
std::string loopbackHttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      char buffer[4096];
      while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms poll timeout lets the loop recheck the one-second deadline; a poll error also
        // just loops until that deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  // For "HTTP/1.0 200 OK\r\n…\r\n\r\n{…}", the body starts four characters past the blank line
  // that the search finds.
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

NatsCluster::NatsCluster() {
  std::string pattern = std::filesystem::temp_directory_path() / "sensornet-nats-cluster-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = pattern;
  // Another process may take a port between freeLoopbackPort() and the server's bind: then the
  // cluster starts again on other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    error_.clear();
    // error_ is cleared before each attempt, so ok() reflects only the last one. Any failure other
    // than a port clash ends the retries at once; after three clashes, the last message stays.
    if (start() || error_.find("address already in use") == std::string::npos) return;
  }
}

bool NatsCluster::start() {
  std::vector<int> taken;
  // freeLoopbackPort() may hand out a port that is already taken in this attempt; such a port is
  // drawn again, so all twelve ports (three servers × four listeners) differ.
  const auto distinctPort = [&taken] {
    int port = freeLoopbackPort();
    while (std::find(taken.begin(), taken.end(), port) != taken.end()) port = freeLoopbackPort();
    taken.push_back(port);
    return port;
  };
  for (Server& s : servers_) {
    s.clientPort = distinctPort();
    s.routePort = distinctPort();
    s.monitorPort = distinctPort();
    s.mqttPort = distinctPort();
  }
  for (int i = 0; i < kServers; ++i) {
    // A log of the attempt before would still name its ports.
    std::error_code ignored;
    // startLoggedServer opens the log with O_APPEND, so a leftover file would be extended instead
    // of replaced.
    std::filesystem::remove(dir_ + "/n" + std::to_string(i + 1) + ".log", ignored);
  }
  for (int i = 0; i < kServers; ++i) {
    const Server& s = servers_[static_cast<std::size_t>(i)];
    const std::string name = "n" + std::to_string(i + 1);
    std::ofstream conf(dir_ + "/" + name + ".conf");
    conf << "server_name: sensornet_" << name << "\n"
         << "listen: 127.0.0.1:" << s.clientPort << "\n"
         << "http: 127.0.0.1:" << s.monitorPort << "\n"
         << "jetstream { store_dir: \"" << dir_ << "/" << name << "-jetstream\" }\n"
         << "mqtt { listen: 127.0.0.1:" << s.mqttPort << " }\n"
         << "cluster {\n  name: sensornet_test\n  listen: 127.0.0.1:" << s.routePort
         << "\n  routes: [\n";
    // Each server lists only the other servers' route ports, so a formed cluster shows kServers -
    // 1 routes on every server.
    for (int j = 0; j < kServers; ++j)
      if (j != i)
        conf << "    nats-route://127.0.0.1:" << servers_[static_cast<std::size_t>(j)].routePort
             << "\n";
    conf << "  ]\n}\n";
    if (!conf) {
      error_ = "cannot write " + name + ".conf";
      return false;
    }
  }
  for (int i = 0; i < kServers; ++i) {
    const std::string name = "n" + std::to_string(i + 1);
    const std::string conf = dir_ + "/" + name + ".conf";
    const std::string logPath = dir_ + "/" + name + ".log";
    const pid_t pid = startLoggedServer(kServer, conf, logPath);
    if (pid < 0) {
      error_ = "fork failed";
      // stop() ends the servers already started in this attempt; entries not yet started still
      // have pid -1 and are skipped.
      stop();
      return false;
    }
    servers_[static_cast<std::size_t>(i)].pid = pid;
  }
  const auto deadline = Clock::now() + kFormBound;
  while (Clock::now() < deadline) {
    bool all = true;
    for (int i = 0; i < kServers; ++i) {
      Server& s = servers_[static_cast<std::size_t>(i)];
      int status = 0;
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
        // The server is already reaped here; setting pid to -1 keeps stop() from signalling a pid
        // that may now belong to another process.
        s.pid = -1;
        error_ = "nats-server " + std::to_string(i + 1) + " ended at its start: " + log(i);
        stop();
        return false;
      }
      // Once one server is not formed, && skips formed() for the rest of this round, but every
      // server is still checked for having ended.
      all = all && formed(i);
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string logs;
  for (int i = 0; i < kServers; ++i)
    logs += "\n--- server " + std::to_string(i + 1) + ":\n" + log(i);
  stop();
  error_ = "the NATS cluster did not form within 30 s:" + logs;
  return false;
}

// Three checks, cheapest first: the log line plus a working connection, then /routez, then
// /healthz. With kServers = 3, the route check looks for "num_routes": 2.
bool NatsCluster::formed(int i) const {
  const Server& s = servers_[static_cast<std::size_t>(i)];
  // The server's own word that it listens on the port: another process may have taken it since
  // freeLoopbackPort().
  if (log(i).find("Listening for MQTT clients on mqtt://127.0.0.1:" + std::to_string(s.mqttPort)) ==
          std::string::npos ||
      !loopbackAccepts(s.mqttPort))
    return false;
  const std::string routes = loopbackHttpGet(s.monitorPort, "/routez");
  if (routes.find(R"("num_routes": )" + std::to_string(kServers - 1)) == std::string::npos)
    return false;
  const std::string health = loopbackHttpGet(s.monitorPort, "/healthz");
  // Both JSON spellings, with and without a space after the colon, count as healthy.
  return health.find(R"("status": "ok")") != std::string::npos ||
         health.find(R"("status":"ok")") != std::string::npos;
}

// dir_ is empty only when mkdtemp failed; error_code keeps remove_all from throwing in a
// destructor.
NatsCluster::~NatsCluster() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Server i writes to n<i+1>.log; if the file is missing, the result is empty.
std::string NatsCluster::log(int i) const {
  std::ostringstream text;
  const std::ifstream in(dir_ + "/n" + std::to_string(i + 1) + ".log");
  if (in) text << in.rdbuf();
  return text.str();
}

// This can run more than once (after a failed start and again in the destructor), because each
// stopped entry is reset to pid -1.
void NatsCluster::stop() {
  for (Server& s : servers_) {
    if (s.pid <= 0) continue;
    endBrokerProcess(s.pid);
    s.pid = -1;
  }
}

}  // namespace sensornet::testing
