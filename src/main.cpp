#include <chrono>
#include <thread>

#include "Node.h"
#include "Subscription.h"

// Three nodes: n1 generates, n2 holds the subscription and publishes n1's data set once a second,
// n3 is the subscriber's node. The loop has no end; the program runs until it is killed.
int main() {
  Node n1;
  Node n2;
  Node n3;
  std::thread t1 = n1.createRandomNotification();
  Subscription s("N3", n3, "Acceleration > 3", "temperature > 24", "Pressure > 33");
  n2.subscribe(s);
  for (;;) {
    n2.publish(n1.getNotification());
    std::this_thread::sleep_for(std::chrono::seconds{1});
  }
}
