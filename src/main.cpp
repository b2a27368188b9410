// SPDX-License-Identifier: MIT
#include <chrono>
#include <csignal>
#include <thread>

#include "src/Node.h"
#include "src/Program.h"
#include "src/StandardOutput.h"
#include "src/Subscription.h"

// Three nodes: n1 generates, n2 holds the subscription and publishes n1's data set once a second,
// n3 is the subscriber's node. The loop has no end: the program runs until it is killed, or until
// standard output fails for good, which ends it with status 1 and the reason on standard error.
int main() {
  // A file size limit then fails the write with EFBIG, which is reported, instead of killing.
  std::signal(SIGXFSZ, SIG_IGN);
  Node n1;
  Node n2;
  Node n3;
  std::thread t1 = n1.createRandomNotification();
  const Subscription s = sensornet::programSubscription(n3);
  n2.subscribe(s);
  for (;;) {
    n2.publish(n1.getNotification());
    if (const int error = sensornet::standardOutputError())
      sensornet::exitOnOutputError("sensornet: ", error);
    std::this_thread::sleep_for(std::chrono::seconds{1});
  }
}
