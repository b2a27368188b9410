// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_MOSQUITTOBROKER_H_
#define SENSORNET_TESTING_MOSQUITTOBROKER_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace sensornet::testing {

// What the broker of a test requires and keeps.
struct BrokerOptions {
  bool allowAnonymous = true;
  // The broker saves its state (subscriptions, queued messages) in its directory when it stops
  // and reads it back when it starts again.
  bool persistence = false;
  // Users with their passwords, written to a password file with mosquitto_passwd.
  std::vector<std::pair<std::string, std::string>> users;
  // Adds four TLS listeners with certificates from a throwaway CA made with openssl: one whose
  // certificate names "localhost" and 127.0.0.1, one whose certificate names another host, one
  // like the first that also requires a client certificate signed by the CA, and one like the
  // first whose certificate has expired.
  bool tls = false;
  // Lines of configuration added as they are after the plain listener's line, e.g.
  // "message_size_limit 1000", "max_qos 1".
  std::vector<std::string> settings;
  // When not empty, the text of an ACL file the broker enforces ("topic read sensornet/#").
  std::string acl;
};

// A mosquitto broker of its own for one test: listeners on free loopback ports only, a
// configuration, logs and certificates in a temporary directory, the broker a child process.
// The constructor starts it; ok() tells whether that worked and error() why not. The destructor
// stops it (SIGTERM, then SIGKILL after a bound, always reaped by pid) and removes the directory.
class MosquittoBroker {
 public:
  explicit MosquittoBroker(const BrokerOptions& options = {});
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;
  ~MosquittoBroker();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int port() const { return port_; }                         // plain MQTT
  int tlsPort() const { return tlsPort_; }                   // TLS, certificate for localhost
  int otherHostPort() const { return otherPort_; }           // TLS, certificate for another host
  int clientCertificatePort() const { return clientPort_; }  // TLS, client certificate required
  int expiredPort() const { return expiredPort_; }           // TLS, certificate expired
  std::string caFile() const { return dir_ + "/ca.crt"; }
  // A CA that signed nothing the broker presents.
  std::string untrustedCaFile() const { return dir_ + "/untrusted-ca.crt"; }
  // A client certificate and key that the CA signed.
  std::string clientCertificateFile() const { return dir_ + "/sensornet-client.crt"; }
  std::string clientKeyFile() const { return dir_ + "/sensornet-client.key"; }
  const std::string& directory() const { return dir_; }
  // What the broker has written to its log so far.
  std::string log() const;

  // The broker's process, -1 while stopped: SIGSTOP stalls it with its connections open.
  pid_t pid() const { return pid_; }

  // Stops the broker and waits until it has ended (its persistence file written).
  void stop();
  // While stopped: the configuration of the next start(), on the same ports. False (and error()
  // says why) if it cannot be written. REQUIRES: `options` asks for what the first asked of TLS
  // and users.
  bool reconfigure(const BrokerOptions& options) { return writeConfiguration(options); }
  // Starts it again on the same ports; false (and error() says why) if it does not accept
  // connections within a few seconds.
  bool start();

 private:
  bool makeCertificates();
  bool writeConfiguration(const BrokerOptions& options);

  std::string dir_;
  std::string error_;
  int port_ = 0;
  int tlsPort_ = 0;
  int otherPort_ = 0;
  int clientPort_ = 0;
  int expiredPort_ = 0;
  pid_t pid_ = -1;
};

// Runs `argv` (argv[0] a full path) with its output appended to `logPath`; true if it exits 0.
bool runTool(const std::vector<std::string>& argv, const std::string& logPath);

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
int freeLoopbackPort();

// Ends the broker process `pid` (SIGTERM, and SIGCONT for one a test stalled) and reaps it; after
// five seconds without an end, SIGKILL. Every test broker stops through it.
void endBrokerProcess(pid_t pid);

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool loopbackAccepts(int port);

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_MOSQUITTOBROKER_H_
