// SPDX-License-Identifier: MIT
// Runs N program cycles back to back, without the sleeps: one generation into n1 and one
// publication of it through n2 to standard output, as the program does once a second. Under
// callgrind the difference between two values of N gives the cost of one steady-state cycle.
#include <cstdlib>
#include <random>

#include "src/Generation.h"
#include "src/Node.h"
#include "src/Program.h"

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  Node n1;
  Node n2;
  Node n3;
  n2.subscribe(sensornet::programSubscription(n3));
  std::mt19937 rng(5489);
  for (long i = 0; i < cycles; ++i) {
    n1.generate(rng);
    n2.publish(n1.getNotification());
  }
}
