// SPDX-License-Identifier: MIT
#include "Node.h"

std::thread Node::createRandomNotification() {
  // The generator task holds a reference to this node and nothing else.
  return std::thread([this] { protectedCreateRandomNotification(); });
}
