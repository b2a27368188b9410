// SPDX-License-Identifier: MIT
#include "testing/RabbitBroker.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/MosquittoBroker.h"

namespace sensornet::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEpmd = "/usr/bin/epmd";
// The script itself, not /usr/sbin/rabbitmq-server, which changes to the system's user and
// directory.
constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
// The node boots the Erlang runtime, its database and the plugin: some 10 s idle, 25 s and more
// on a loaded machine.
constexpr auto kStartBound = std::chrono::seconds(60);
// A clean stop takes a second or two; past this bound the node is killed.
constexpr auto kStopBound = std::chrono::seconds(20);

// A child running `argv` (argv[0] a full path) with `environment` only, in a process group of its
// own (so that what it starts can be ended with it), its output appended to `logPath`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& logPath) {
  // Built before the fork: the child of a threaded process may only call async-signal-safe
  // functions until it executes.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 0);
  if (log >= 0) {
    dup2(log, 1);
    dup2(log, 2);
  }
  execve(args[0], args.data(), env.data());
  _exit(127);
}

std::string readFile(const std::string& path) {
  std::ostringstream text;
  const std::ifstream in(path);
  if (in) text << in.rdbuf();
  return text.str();
}

// Whether `pid` has ended; left unreaped, so that its pid, and with it its process group's id,
// cannot be taken by another process meanwhile.
bool ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Ends the process group led by `pid`: SIGTERM to the leader, then SIGKILL to whatever of the
// group is left once the leader has ended or after `bound`; the leader reaped.
void endGroup(pid_t pid, std::chrono::seconds bound) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline && !ended(pid))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

RabbitBroker::RabbitBroker() {
  std::string pattern = std::filesystem::temp_directory_path() / "sensornet-rabbit-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = pattern;
  static std::atomic<int> serial{0};
  node_ = "sensornet-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + "@localhost";
  mqttPort_ = freeLoopbackPort();
  const int epmdPort = freeLoopbackPort();
  const int distPort = freeLoopbackPort();
  {
    std::ofstream conf(dir_ + "/rabbitmq.conf");
    // No AMQP listener; anonymous MQTT clients log in as guest, which may log in from loopback.
    conf << "listeners.tcp = none\n"
         << "mqtt.listeners.tcp.default = 127.0.0.1:" << mqttPort_ << "\n"
         << "mqtt.allow_anonymous = true\n";
    std::ofstream plugins(dir_ + "/enabled_plugins");
    plugins << "[rabbitmq_mqtt].\n";
    if (!conf || !plugins) {
      error_ = "cannot write the configuration";
      return;
    }
  }
  const std::string epmdPortText = "ERL_EPMD_PORT=" + std::to_string(epmdPort);
  epmdPid_ = spawn({kEpmd, "-address", "127.0.0.1"}, {epmdPortText}, dir_ + "/epmd.log");
  const std::vector<std::string> environment = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + dir_,  // the Erlang cookie
      "LANG=C.UTF-8", epmdPortText, "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1", "RABBITMQ_DIST_PORT=" + std::to_string(distPort),
      "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ + "/advanced.config",
      "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia", "RABBITMQ_LOG_BASE=" + dir_ + "/log",
      "RABBITMQ_PID_FILE=" + dir_ + "/rabbitmq.pid",
      // Its own epmd runs already; the node must not start a daemon of its own beside it.
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false"};
  if (epmdPid_ < 0) {
    error_ = "fork failed";
    return;
  }
  pid_ = spawn({kServer}, environment, dir_ + "/server.log");
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const std::string listening =
      "started MQTT TCP listener on 127.0.0.1:" + std::to_string(mqttPort_);
  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    if (ended(pid_)) {
      stop();
      error_ = "rabbitmq-server ended at its start: " + log();
      return;
    }
    // Its own word that it listens on the port: another process may have taken it since
    // freeLoopbackPort(), and would answer the connections of the test in its place.
    if (log().find(listening) != std::string::npos && loopbackAccepts(mqttPort_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  error_ = "rabbitmq-server did not accept MQTT connections within 60 s: " + log();
}

RabbitBroker::~RabbitBroker() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string RabbitBroker::log() const {
  return readFile(dir_ + "/log/" + node_ + ".log") + readFile(dir_ + "/server.log");
}

void RabbitBroker::stop() {
  if (pid_ > 0) endGroup(pid_, kStopBound);
  pid_ = -1;
  if (epmdPid_ > 0) endGroup(epmdPid_, std::chrono::seconds(5));
  epmdPid_ = -1;
}

}  // namespace sensornet::testing
