// SPDX-License-Identifier: MIT
#include "testing/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/Process.h"

namespace sensornet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long the broker gets to accept connections, and to end after SIGTERM before SIGKILL.
constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(5);

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Probes with a blocking TCP connect and closes the socket at once either way, so each probe is a
// short connection the listener sees; a failed socket() counts as not accepting.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Reaps `pid` if it has ended; true then.
bool reaped(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

}  // namespace

bool loopbackAccepts(int port) { return accepts(port); }

// Binding to port 0 makes the kernel choose an unused port, and getsockname() reads it back; the
// socket is closed again, so the port is free only at that moment. Returns 0 if any step fails.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Forks and waits for the child to finish; execv does no PATH search, so argv[0] must be a full
// path.
bool runTool(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The log is appended to, so several tools share one file; if it cannot be opened, the child
    // keeps the parent's stdout and stderr.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
      close(log);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execv takes non-const char pointers; the strings live in the child's copy of `argv` until
    // the exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed; _exit skips the parent's atexit handlers and stdio flushes,
    // and status 127 makes the parent report failure.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal or exiting with any nonzero status counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in order: directory, ports, certificates, password file, configuration, start. The first
// failing step sets error_ and returns, leaving no broker running, and the destructor still
// removes whatever was made.
MosquittoBroker::MosquittoBroker(const BrokerOptions& options) {
  // mkdtemp replaces the trailing six X's in place, which is why the buffer must be writable.
  std::string pattern = std::filesystem::temp_directory_path() / "sensornet-broker-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = pattern;
  // All ports are chosen once here and reused by every later start(), including after
  // reconfigure().
  port_ = freeLoopbackPort();
  if (options.tls) {
    tlsPort_ = freeLoopbackPort();
    otherPort_ = freeLoopbackPort();
    clientPort_ = freeLoopbackPort();
    expiredPort_ = freeLoopbackPort();
    // makeCertificates() sets error_ itself.
    if (!makeCertificates()) return;
  }
  if (!options.users.empty()) {
    const std::string file = dir_ + "/passwd";
    for (const auto& [user, password] : options.users) {
      std::vector<std::string> argv = {"/usr/bin/mosquitto_passwd", "-b", file, user, password};
      // Only the first user creates the file with -c, giving e.g. {mosquitto_passwd, -c, -b, file,
      // user, password}; later users are added to it.
      if (!std::filesystem::exists(file)) argv.insert(argv.begin() + 1, "-c");
      if (!runTool(argv, dir_ + "/tools.log")) {
        error_ = "mosquitto_passwd failed";
        return;
      }
    }
  }
  // writeConfiguration() sets error_ itself; start() sets error_ on failure, so ok() reflects the
  // whole constructor.
  if (!writeConfiguration(options)) return;
  start();
}

// The broker is stopped before the directory is removed, so it cannot write persistence data into
// a removed directory; the error_code overload keeps a failed removal from throwing out of the
// destructor.
MosquittoBroker::~MosquittoBroker() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Makes two self-signed CAs and four certificates signed by "ca", so "untrusted-ca" signs nothing.
// All openssl output goes to tools.log, which log() returns with the error.
bool MosquittoBroker::makeCertificates() {
  const std::string openssl = "/usr/bin/openssl";
  const std::string log = dir_ + "/tools.log";
  const auto path = [this](const std::string& name) { return dir_ + "/" + name; };
  // Elliptic-curve keys: made in milliseconds, where RSA keys take a good part of a second.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // A self-signed CA with an unencrypted key (-nodes), valid for two days.
  const auto makeCa = [&](const std::string& name) {
    std::vector<std::string> argv = {openssl, "req", "-x509"};
    argv.insert(argv.end(), newKey.begin(), newKey.end());
    argv.insert(argv.end(), {"-keyout", path(name + ".key"), "-out", path(name + ".crt"), "-days",
                             "2", "-subj", "/CN=sensornet " + name});
    return runTool(argv, log);
  };
  // `days` -1: a certificate that ended a day before it began, so it has expired.
  const auto makeSigned = [&](const std::string& name, const std::string& subjectAltName,
                              const char* days = "2") {
    // First a key and request, then the CA signs it with the subjectAltName from the .ext file;
    // -CAcreateserial makes the serial file in the directory on first use.
    std::vector<std::string> request = {openssl, "req"};
    request.insert(request.end(), newKey.begin(), newKey.end());
    request.insert(request.end(), {"-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                                   "-subj", "/CN=" + name});
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << subjectAltName << "\n";
    return runTool(request, log) &&
           runTool({openssl, "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-days", days, "-extfile",
                    path(name + ".ext"), "-out", path(name + ".crt")},
                   log);
  };
  // "ca" must be made before any makeSigned() call, which signs with it; the chain stops at the
  // first failure.
  if (!makeCa("ca") || !makeCa("untrusted-ca") ||
      !makeSigned("localhost", "DNS:localhost,IP:127.0.0.1") ||
      !makeSigned("other.invalid", "DNS:other.invalid") ||
      !makeSigned("expired", "DNS:localhost,IP:127.0.0.1", "-1") ||
      !makeSigned("sensornet-client", "DNS:sensornet-client")) {
    // `this->` is needed: the local string `log` hides the member function.
    error_ = "openssl failed: " + this->log();
    return false;
  }
  return true;
}

bool MosquittoBroker::writeConfiguration(const BrokerOptions& options) {
  // The file is truncated, so reconfigure() replaces the whole configuration.
  std::ofstream conf(dir_ + "/mosquitto.conf");
  // As root the broker would switch to the user "mosquitto", who cannot read this directory.
  const passwd* user = getpwuid(getuid());
  // Without a passwd entry for the uid, no user line is written.
  if (user != nullptr) conf << "user " << user->pw_name << "\n";
  // With per_listener_settings false, allow_anonymous, password_file and acl_file apply to every
  // listener, TLS ones included.
  conf << "per_listener_settings false\n"
       << "allow_anonymous " << (options.allowAnonymous ? "true" : "false") << "\n"
       << "log_dest stderr\nlog_type all\nconnection_messages true\n";
  if (!options.users.empty()) conf << "password_file " << dir_ << "/passwd\n";
  if (!options.acl.empty()) {
    // The ACL file is rewritten on each call, so a reconfigure can change the rules.
    std::ofstream(dir_ + "/acl") << options.acl;
    conf << "acl_file " << dir_ << "/acl\n";
  }
  if (options.persistence) {
    // The location ends in '/' because mosquitto joins it directly with its file name; autosave
    // every second keeps the saved state close to current.
    conf << "persistence true\npersistence_location " << dir_ << "/\n"
         << "autosave_interval 1\n";
  }
  conf << "listener " << port_ << " 127.0.0.1\n";
  // After the listener: some settings (max_qos) belong to a listener.
  for (const std::string& line : options.settings) conf << line << "\n";
  if (options.tls) {
    // Three server listeners that differ only in their certificate; each trusts ca.crt.
    for (const auto& [port, name] :
         {std::pair{tlsPort_, "localhost"}, std::pair{otherPort_, "other.invalid"},
          std::pair{expiredPort_, "expired"}}) {
      conf << "listener " << port << " 127.0.0.1\n"
           << "cafile " << dir_ << "/ca.crt\n"
           << "certfile " << dir_ << "/" << name << ".crt\n"
           << "keyfile " << dir_ << "/" << name << ".key\n";
    }
    // The same certificate as tlsPort_, but clients must present a certificate that ca.crt
    // verifies.
    conf << "listener " << clientPort_ << " 127.0.0.1\n"
         << "cafile " << dir_ << "/ca.crt\n"
         << "certfile " << dir_ << "/localhost.crt\n"
         << "keyfile " << dir_ << "/localhost.key\n"
         << "require_certificate true\n";
  }
  conf.close();
  // Checked after close(), so a failed final flush is seen too.
  if (!conf) {
    error_ = "cannot write mosquitto.conf";
    return false;
  }
  return true;
}

// tools.log comes first and mosquitto.log second; a missing file adds nothing.
std::string MosquittoBroker::log() const {
  std::ostringstream text;
  for (const char* name : {"/tools.log", "/mosquitto.log"}) {
    const std::ifstream in(dir_ + name);
    if (in) text << in.rdbuf();
  }
  return text.str();
}

bool MosquittoBroker::start() {
  // Already running: true without checking the listeners again.
  if (pid_ > 0) return true;
  // A successful restart clears an earlier error, so ok() turns true again.
  error_.clear();
  const std::string conf = dir_ + "/mosquitto.conf";
  const std::string logPath = dir_ + "/mosquitto.log";
  // Where this start's lines begin in log(), after those of earlier starts.
  const std::size_t logStart = log().size();
  pid_ = startLoggedServer("/usr/sbin/mosquitto", conf, logPath);
  // A negative pid is taken as a failed fork.
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  const auto deadline = Clock::now() + kStartBound;
  // Polls every 20 ms for up to kStartBound.
  while (Clock::now() < deadline) {
    int status = 0;
    // The broker ended, for instance on a bad configuration or a taken port; reaping it leaves no
    // zombie, and pid_ -1 keeps stop() from signalling a reused pid.
    if (reaped(pid_, &status)) {
      pid_ = -1;
      error_ = "mosquitto ended at its start: " + log();
      return false;
    }
    // Its own word that every listener is bound: another process may have taken a port since
    // freeLoopbackPort(), and would answer the connections of the test in its place.
    bool all = log().find(" running", logStart) != std::string::npos && accepts(port_);
    // tlsPort_ is nonzero only when TLS was asked for at construction.
    if (tlsPort_ != 0)
      all = all && accepts(tlsPort_) && accepts(otherPort_) && accepts(clientPort_) &&
            accepts(expiredPort_);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends the broker that never became ready, so no process outlives the failed start.
  stop();
  error_ = "mosquitto did not accept connections: " + log();
  return false;
}

// SIGTERM first, then SIGCONT, so that a stopped broker resumes and handles the pending SIGTERM.
// Polls every 10 ms; past kStopBound it sends SIGKILL.
void endBrokerProcess(pid_t pid) {
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);  // a broker a test stalled takes the SIGTERM only once it runs again
  int status = 0;
  const auto deadline = Clock::now() + kStopBound;
  while (!reaped(pid, &status)) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this blocking wait returns and the process is
      // always reaped.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MosquittoBroker::stop() {
  // Besides skipping a stopped broker, this keeps kill() away from pid 0 or -1, which would signal
  // the process group or every process.
  if (pid_ <= 0) return;
  endBrokerProcess(pid_);
  pid_ = -1;
}

}  // namespace sensornet::testing
