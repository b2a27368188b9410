// SPDX-License-Identifier: MIT
#include "src/Subscription.h"

#include <utility>

Subscription::Subscription() : subsciption_message{"xxxx", "xxxx", "xxxx"} {}

Subscription::Subscription(std::string subsciberID, Node& nodeID, std::string message1,
                           std::string message2, std::string message3)
    : subsciption_message{std::move(message1), std::move(message2), std::move(message3)},
      subsciberID(std::move(subsciberID)),
      ndID(&nodeID) {}

void Subscription::subscribe(const Subscription& subscriptionObject) {
  // One assignment after another, so a failed copy leaves the earlier slots replaced; assigning a
  // string to itself leaves it unchanged, which makes subscribing to oneself harmless.
  subsciption_message[0] = subscriptionObject.subsciption_message[0];
  subsciption_message[1] = subscriptionObject.subsciption_message[1];
  subsciption_message[2] = subscriptionObject.subsciption_message[2];
  subsciberID = subscriptionObject.subsciberID;
}
