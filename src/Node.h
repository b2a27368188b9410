// SPDX-License-Identifier: MIT
#ifndef SENSORNET_NODE_H_
#define SENSORNET_NODE_H_

#include <thread>

#include "src/Notification.h"

// A Node is one participant of the network: a data set (its Notification part), a subscription
// (the Subscription inside that), and the ability to run its own generator on a thread.
class Node : public Notification {
 public:
  Node() = default;

  // Starts a thread that runs this node's generator for ever and hands its handle to the caller,
  // who owns the thread from then on.
  // REQUIRES: called at most once per node; the node outlives the thread, which never ends, and
  // the caller keeps the handle (releasing an unjoined running thread ends the program).
  [[nodiscard]] std::thread createRandomNotification();

  // The node's own live data set, the node itself seen as a Notification; no copy. Every read
  // through it is made by publish, under the record's lock.
  const Notification& getNotification() const { return *this; }
};

#endif  // SENSORNET_NODE_H_
