// SPDX-License-Identifier: MIT
#include "testing/Browser.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "testing/Process.h"

namespace sensornet::testing {

// On any failure it returns with port_ still 0, so ok() is false and no thread runs; the
// destructor closes whichever descriptors did open.
RequestRecorder::RequestRecorder() {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into
  // address.
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 128) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RequestRecorder::~RequestRecorder() {
  if (thread_.joinable()) {
    // The byte makes serve's poll, which otherwise waits with no timeout, see the wake pipe and
    // leave its loop; joining without it would block for ever.
    [[maybe_unused]] const ssize_t n = write(wake_[1], "x", 1);
    thread_.join();
  }
  for (const int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::vector<std::string> RequestRecorder::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void RequestRecorder::serve() {
  struct Client {
    int fd;
    std::string head;
  };
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round: index 0 is the wake pipe, 1 the listener, and client k sits at k + 2,
    // which is why clients[i - 2] below finds it.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // A failed poll, such as one cut short by a signal, is simply retried.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // The wake pipe wins over pending clients; those still open are closed after the loop.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = clients[i - 2];
      char buffer[4096];
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      // End of stream or a read error drops the client without recording anything.
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.head.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = c.head.find("\r\n");
      // The line is recorded once CRLF arrives; a head over 8192 bytes without one is recorded
      // whole, since substr with npos takes everything. For example, "CONNECT a:443
      // HTTP/1.1\r\nHost: a" records "CONNECT a:443 HTTP/1.1".
      if (end != std::string::npos || c.head.size() > 8192) {
        const std::lock_guard lock(mutex_);
        requests_.push_back(c.head.substr(0, end));
        // No answer at all: the connection just ends, so that the page's load ends too (failed)
        // instead of waiting for ever.
        close(c.fd);
        c.fd = -1;
      }
    }
    // Closed clients are removed only after the scan, because erasing inside it would break the i
    // - 2 pairing.
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (const Client& c : clients) close(c.fd);
}

namespace {

// True only when the browser started, ended within the timeout and exited with status 0; its
// console lines and standard output are gathered in every case.
bool runChromium(const std::string& url, const std::vector<std::string>& mode, int proxyPort,
                 std::chrono::seconds timeout, BrowserPage& page, std::string& out) {
  // mkdtemp replaces the XXXXXX in place, so pattern then names the directory it created.
  char pattern[] = "/tmp/sensornet-chromium-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    page.error = "mkdtemp failed";
    return false;
  }
  const std::string profile = pattern;
  std::vector<std::string> argv = {"/usr/bin/chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--proxy-server=127.0.0.1:" + std::to_string(proxyPort),
                                   "--proxy-bypass-list=<-loopback>",
                                   "--enable-logging=stderr",
                                   "--v=0"};
  // Chromium's sandbox refuses to run as root; as anyone else it stays on.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  // The mode flags go before the URL, so the URL stays the last argument.
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back(url);
  bool ok = false;
  {
    Process browser(argv, "");
    const int status = browser.waitFor(timeout);
    if (!browser.started()) {
      page.error = "chromium did not start";
    } else if (status == -1) {
      page.error = "chromium did not end within " + std::to_string(timeout.count()) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      page.error = "chromium ended with wait status " + std::to_string(status) + ": " + browser.err;
    } else {
      ok = true;
    }
    // Its log: a console message is "[pid:tid:date:INFO:CONSOLE:line] "text", source: url (line)".
    std::size_t at = 0;
    while (at < browser.err.size()) {
      // A last line with no newline gives npos, which min clamps to the text's end.
      const std::size_t end = std::min(browser.err.find('\n', at), browser.err.size());
      const std::string line = browser.err.substr(at, end - at);
      if (line.find(":CONSOLE") != std::string::npos) page.console.push_back(line);
      at = end + 1;
    }
    out = browser.out;
  }  // the browser's process group is killed here, whatever it left running
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(profile, ignored);
  return ok;
}

}  // namespace

BrowserPage loadInChromium(const std::string& path, const BrowserOptions& options) {
  BrowserPage page;
  // One recorder serves both runs, so page.requests holds the requests of the DOM run and of the
  // screenshot run.
  RequestRecorder recorder;
  if (!recorder.ok()) {
    page.error = "the request recorder did not start";
    return page;
  }
  const std::string url = "file://" + std::filesystem::absolute(path).string();
  // When this run fails, the screenshot run is skipped and page.ok stays false.
  page.ok = runChromium(url, {"--dump-dom"}, recorder.port(), options.timeout, page, page.dom);
  if (page.ok && !options.screenshot.empty()) {
    std::string ignored;
    // This run's standard output is thrown away; its console lines are appended after the first
    // run's.
    page.ok = runChromium(
        url, {"--screenshot=" + options.screenshot, "--window-size=1200,2000", "--hide-scrollbars"},
        recorder.port(), options.timeout, page, ignored);
  }
  page.requests = recorder.requests();
  return page;
}

std::vector<std::string> pageRequests(const std::vector<std::string>& requests) {
  static const std::set<std::string> kBrowserHosts = {"clients2.google.com",
                                                      "accounts.google.com",
                                                      "update.googleapis.com",
                                                      "redirector.gvt1.com",
                                                      "optimizationguide-pa.googleapis.com",
                                                      "content-autofill.googleapis.com",
                                                      "safebrowsingohttpgateway.googleapis.com",
                                                      "www.google.com"};
  // "CONNECT host:port HTTP/1.1" or "GET http://host[:port]/path HTTP/1.1".
  static const std::regex kRequest(R"(^[A-Z]+ (?:[a-z]+://)?([^/: ]+)[:/ ].*)");
  std::vector<std::string> page;
  for (const std::string& r : requests) {
    std::smatch m;
    if (!std::regex_match(r, m, kRequest) || kBrowserHosts.count(m[1].str()) == 0)
      page.push_back(r);
  }
  return page;
}

std::map<std::string, std::string> domFigures(const std::string& dom) {
  // Matches only elements whose content holds no tag, and \1 makes the closing tag name the
  // opening one.
  static const std::regex kFigure(R"re(<([a-z]+)[^>]*\sdata-figure="([^"]*)"[^>]*>([^<]*)</\1>)re");
  std::map<std::string, std::string> figures;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), kFigure);
       it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[3].str();
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool replaced = false;
      for (const auto& [entity, c] :
           {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
            std::pair{"&quot;", '"'}, std::pair{"&#39;", '\''}}) {
        const std::string_view e = entity;
        // Near the end of text, compare takes the shorter remainder, so it never reads past the
        // string and a cut-off entity stays unmatched.
        if (text.compare(i, e.size(), e) == 0) {
          decoded += c;
          // Skips the rest of the entity, and the loop's ++i moves past it: in "&lt;b", i goes
          // from 0 to 3, then to 4, which is 'b'.
          i += e.size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) decoded += text[i];
    }
    // The key is taken undecoded, and a later element with the same key overwrites an earlier one.
    figures[(*it)[2].str()] = decoded;
  }
  return figures;
}

}  // namespace sensornet::testing
