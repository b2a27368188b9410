// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_BROWSER_H_
#define SENSORNET_TESTING_BROWSER_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sensornet::testing {

// An HTTP proxy on a free loopback port that records the first line of every request made
// through it ("CONNECT host:443 HTTP/1.1", "GET http://host/path HTTP/1.1") and answers nothing,
// so that a browser pointed at it can fetch nothing from anywhere. Stops and closes everything
// when it goes out of scope.
class RequestRecorder {
 public:
  RequestRecorder();
  RequestRecorder(const RequestRecorder&) = delete;
  RequestRecorder& operator=(const RequestRecorder&) = delete;
  ~RequestRecorder();

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// What Debian's headless Chromium made of a page.
struct BrowserPage {
  bool ok = false;                    // it ran and ended by itself in time with status 0
  std::string error;                  // why not
  std::string dom;                    // --dump-dom: the document after its load, serialized
  std::vector<std::string> console;   // every console message (a CSP violation is one)
  std::vector<std::string> requests;  // every request line the proxy saw, the browser's own too
};

struct BrowserOptions {
  std::string screenshot;  // a PNG of a 1200 x 2000 window of the page there; empty: none
  std::chrono::seconds timeout{90};
};

// Loads the local file `path` in /usr/bin/chromium --headless with a fresh profile in a
// temporary directory (removed afterwards), every request sent to a RequestRecorder of its own
// (loopback too: --proxy-bypass-list=<-loopback>), console messages on its standard error; once
// for the DOM and, with a screenshot, once more for it. The browser is killed, with all it
// started, by its process group when it overruns the timeout.
BrowserPage loadInChromium(const std::string& path, const BrowserOptions& options = {});

// The requests of `requests` that are not the browser's own: Chromium, even headless and with
// background networking off, asks its time, update and account services (the hosts
// clients2.google.com, accounts.google.com, update.googleapis.com and a few of Google's
// others), whatever page it loads. A request to any other host came from the page.
std::vector<std::string> pageRequests(const std::vector<std::string>& requests);

// The figures of a report page: the text of every element with a data-figure="KEY" attribute,
// by KEY, with HTML's five character references read back.
std::map<std::string, std::string> domFigures(const std::string& dom);

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_BROWSER_H_
