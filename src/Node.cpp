// SPDX-License-Identifier: MIT
#include "src/Node.h"

std::thread Node::createRandomNotification() {
  // The generator task holds a reference to this node and nothing else.
  return std::thread([this] { protectedCreateRandomNotification(); });
}
