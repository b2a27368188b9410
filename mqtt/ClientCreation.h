// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_CLIENTCREATION_H_
#define SENSORNET_MQTT_CLIENTCREATION_H_

#include <string>

struct mosquitto;

namespace sensornet::mqtt {

// Whether this process runs one thread only, by the "Threads:" line of /proc/self/status; false
// when it cannot be read.
bool onlyThreadRunning();

// A new libmosquitto client (mosquitto_new(id, cleanSession, userdata)) without the socket pair
// the library opens to wake its own select() loop, which a client driven from outside (under
// epoll) never runs: two descriptors a client fewer, so that a connection takes one. The pair is
// optional to the library (it warns and goes on when the pair cannot be opened): the process's
// open-file limit is lowered to 0 for the moment of the call, which refuses it, and set back.
// Null (errno set) if the client could not be made; errno is kept across the limit's return.
// REQUIRES: no other thread runs in the process during the call (onlyThreadRunning() just before,
// no thread started since: called from main before any thread starts): the limit is the
// process's, and any file another thread opened meanwhile would fail (the sanitizers' runtimes
// open pipes to probe memory, for one).
mosquitto* newClientWithoutWakePair(const std::string& id, bool cleanSession, void* userdata);

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_CLIENTCREATION_H_
