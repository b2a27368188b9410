// SPDX-License-Identifier: MIT
#include "testing/MqttPublish.h"

#include <mosquitto.h>

#include <chrono>

namespace sensornet::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

struct Acknowledged {
  std::size_t count = 0;
};

void onPublish(mosquitto* /*client*/, void* self, int /*mid*/) {
  ++static_cast<Acknowledged*>(self)->count;
}

}  // namespace

bool publishMessages(int port, const std::vector<OutgoingMessage>& messages) {
  mosquitto_lib_init();
  Acknowledged acknowledged;
  mosquitto* client = mosquitto_new(nullptr, /*clean_session=*/true, &acknowledged);
  if (client == nullptr) return false;
  mosquitto_publish_callback_set(client, onPublish);
  // Unbounded in flight, so that every message is written at once and acknowledged in turn.
  mosquitto_max_inflight_messages_set(client, 0);
  bool ok = mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
  for (const OutgoingMessage& m : messages) {
    if (!ok) break;
    ok = mosquitto_publish(client, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                           m.payload.data(), 1, m.retain) == MOSQ_ERR_SUCCESS;
  }
  // The loop runs on this thread only, so the callback's count needs no lock.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (ok && acknowledged.count < messages.size() && std::chrono::steady_clock::now() < deadline)
    ok = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
  ok = ok && acknowledged.count == messages.size();
  mosquitto_disconnect(client);
  mosquitto_loop(client, 100, 1);
  mosquitto_destroy(client);
  return ok;
}

}  // namespace sensornet::testing
