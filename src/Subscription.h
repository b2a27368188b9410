// SPDX-License-Identifier: MIT
#ifndef SENSORNET_SUBSCRIPTION_H_
#define SENSORNET_SUBSCRIPTION_H_

#include <array>
#include <string>

class Node;

// A Subscription is what a subscriber asks to be told about: its identifier, three criteria texts
// such as "Acceleration > 3" (slots 0, 1, 2, visited in that order by the matching), and the node
// it is associated with. Texts are stored unchanged; nothing is checked. The node reference is
// non-owning and is never followed. Every node carries one subscription part as its innermost base.
class Subscription {
 public:
  // Criteria "xxxx" in every slot, an empty subscriber ID and no node.
  Subscription();

  // Slot 0 = message1, slot 1 = message2, slot 2 = message3. The subscriber ID comes first among
  // the parameters although the criteria come first among the fields.
  Subscription(std::string subsciberID, Node& nodeID, std::string message1, std::string message2,
               std::string message3);

  // Copies the argument's criteria slot by slot, then its subscriber ID, replacing what was here.
  // The node reference is never copied: this subscription keeps its own.
  void subscribe(const Subscription& subscriptionObject);

  const std::array<std::string, 3>& criteria() const { return subsciption_message; }
  const std::string& subscriberId() const { return subsciberID; }
  // nullptr when there is no node.
  const Node* node() const { return ndID; }

 protected:
  std::array<std::string, 3> subsciption_message;
  std::string subsciberID;
  Node* ndID = nullptr;
};

#endif  // SENSORNET_SUBSCRIPTION_H_
