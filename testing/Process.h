// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_PROCESS_H_
#define SENSORNET_TESTING_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace sensornet::testing {

// Starts the server `program` (a full path) with "-c <conf>", its standard output and error
// appended to `logPath`, as a child of this process. Returns its process id, or -1 when fork
// fails; a program that cannot be run exits 127 at once.
inline pid_t startLoggedServer(const char* program, const std::string& conf,
                               const std::string& logPath) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log >= 0) {
    dup2(log, 1);
    dup2(log, 2);
    close(log);
  }
  const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
  execl(program, name.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// How a child's standard output is set up, beyond the default pipe.
struct ProcessOptions {
  bool nonBlockingStdout = false;  // the pipe's write end has O_NONBLOCK
  bool ignoreSigpipe = false;      // the child starts with SIGPIPE ignored
  bool closeStdout = false;        // the child starts with descriptor 1 closed
  std::string stdoutPath;          // when set, standard output is this file instead of the pipe
};

// A child process with its standard input, output and error on pipes, killed when it goes out of
// scope together with everything it started. Tests of the built programs use it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& input,
          const ProcessOptions& options = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    if (options.nonBlockingStdout) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own, so that ending it ends what it started too (a shell's
      // pipeline, a traced program).
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (!options.stdoutPath.empty()) {
        const int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        close(fd);
      }
      if (options.closeStdout) close(1);
      if (options.ignoreSigpipe) signal(SIGPIPE, SIG_IGN);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // either side may run first
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input fits the pipe, so this never blocks; the program never reads it.
    if (!input.empty()) {
      [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
    }
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    kill(SIGKILL);
    // What it started may outlive it (a pipeline member whose shell has ended).
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    for (int fd : {stdinFd_, stdoutFd_, stderrFd_})
      if (fd >= 0) close(fd);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output and error until `duration` has passed or both are closed.
  void readFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      bool open = false;
      open |= drain(fds[0], stdoutFd_, out);
      open |= drain(fds[1], stderrFd_, err);
      if (!open) return;
    }
  }

  // Whether the process is still running (it has not ended by itself).
  bool running() {
    if (status_ >= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

  // Waits up to `timeout` for the process to end by itself, reading its output meanwhile;
  // returns its wait status, or -1 if it still runs.
  int waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
      readFor(std::chrono::milliseconds(20));
    if (running()) return -1;
    readFor(std::chrono::milliseconds(200));  // what it wrote before it ended
    return status_;
  }

  // Closes the read end of standard output: the child's next write meets a broken pipe.
  void closeStdout() {
    if (stdoutFd_ >= 0) close(stdoutFd_);
    stdoutFd_ = -1;
  }

  // Sends `signal` to the process and its process group and reaps the process; returns its wait
  // status.
  int kill(int signal) {
    if (pid_ > 0 && running()) {
      ::kill(-pid_, signal);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
    return status_;
  }

  std::string out;
  std::string err;

 private:
  static bool drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      close(fd);
      fd = -1;
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_PROCESS_H_
