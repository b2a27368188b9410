// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_NATSCLUSTER_H_
#define SENSORNET_TESTING_NATSCLUSTER_H_

#include <sys/types.h>

#include <array>
#include <string>

namespace sensornet::testing {

// Three NATS servers of a test's own, clustered on loopback ports: each with its client, route,
// monitoring and MQTT listeners on free 127.0.0.1 ports, JetStream with its own store directory
// (the MQTT listener needs it; the cluster replicates its streams), routes to the other two, all
// in a temporary directory. The constructor starts them and waits (within 30 s) until the cluster
// has formed: every server's monitoring port reports two routes (/routez) and a healthy
// JetStream (/healthz), and every MQTT port accepts connections; a port taken by another process
// meanwhile makes it start again on others (three attempts). ok() tells whether it did and
// error() why not. The destructor stops every server (SIGTERM, then SIGKILL after a bound,
// reaped by pid) and removes the directory.
class NatsCluster {
 public:
  static constexpr int kServers = 3;

  NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;
  ~NatsCluster();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The MQTT port of server `i`, 0 to kServers - 1.
  int mqttPort(int i) const { return servers_[static_cast<std::size_t>(i)].mqttPort; }
  // What server `i` has written to its log so far.
  std::string log(int i) const;

 private:
  struct Server {
    int clientPort = 0;
    int routePort = 0;
    int monitorPort = 0;
    int mqttPort = 0;
    pid_t pid = -1;
  };
  // Picks ports, writes the configurations, starts the servers and waits for the cluster; false
  // (error_ says why, every server stopped) when it does not form.
  bool start();
  bool formed(int i) const;
  void stop();

  std::string dir_;
  std::string error_;
  std::array<Server, kServers> servers_;
};

// The body of the answer to "GET `path`" at 127.0.0.1:`port` (HTTP/1.0), within about a second;
// empty when there is none.
std::string loopbackHttpGet(int port, const std::string& path);

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_NATSCLUSTER_H_
