// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MQTT_CLIENTSETUP_H_
#define SENSORNET_MQTT_CLIENTSETUP_H_

#include <chrono>
#include <optional>
#include <string>

#include "mqtt/MqttSettings.h"

struct mosquitto;

namespace sensornet::mqtt {

// The timings both programs' clients keep to: the keep-alive they ask the broker for; how long a
// broker may take to answer a CONNECT (and the checker's first SUBSCRIBE) before the attempt
// counts as failed; how long a clean disconnect may take before the socket is closed anyway.
inline constexpr int kKeepAliveSeconds = 30;
inline constexpr std::chrono::seconds kAnswerBound{10};
inline constexpr std::chrono::seconds kDisconnectBound{2};

// Initialises libmosquitto once per process; any thread may call it, any number of times.
void initMqttLibrary();

// Sets up `client` for `settings`: the protocol version (`version`: the one asked for, which a
// fallback may lower), TCP_NODELAY, the login and TLS. TLS always verifies the broker's certificate
// and host name, against settings.caFile and settings.caPath or, with neither, against the system's
// CA store (OpenSSL's certificate directory and what libmosquitto loads as the system's own).
// `password` (none: no password) is wiped in place once the client holds its own copy, whatever
// the outcome. Returns none, or the reason (one line, no newline) the client refused the login or
// the TLS files.
std::optional<std::string> configureClient(mosquitto* client, const MqttSettings& settings,
                                           MqttVersion version,
                                           std::optional<std::string>& password);

// The broker's CONNACK answer `rc` in words: a reason code under MQTT 5, a return code of the
// older table under 3.1.1.
std::string connackText(int rc, MqttVersion version);

// Whether a libmosquitto call failed with `rc` for want of a connection (a message may then wait
// for the reconnection); every other failure would fail again for the same message.
// REQUIRES: errno as the call left it.
bool meansLostConnection(int rc);

// What a client's log said of the last error and what its TLS session's verification gave, so
// that a failed connection can be named by its cause. Not synchronised: the owner's lock guards it.
class ConnectionDiagnosis {
 public:
  // For the client's log callback: keeps the last error line, and the verification result of the
  // TLS session while it still holds one.
  void noteLog(mosquitto* client, int level, const char* text);

  // Why the client's call failed with `rc`, in words: the system's, the resolver's, the TLS
  // library's (a certificate's verification named by its cause against settings.trustName()).
  // REQUIRES: errno as the call left it, for MOSQ_ERR_ERRNO.
  std::string failureReason(int rc, const MqttSettings& settings) const;

  // Whether `rc`, the failure of a connection before any CONNACK to its CONNECT, is a broker that
  // closed the socket on it: an end of stream or a reset, not a TLS handshake the broker refused
  // (which shows as the same code, with OpenSSL's reason logged). A broker that takes no MQTT 5
  // may close so instead of answering (RabbitMQ 3.10 does).
  bool closedUnanswered(int rc) const;

 private:
  std::string verifyCause(const MqttSettings& settings) const;

  std::string lastError_;
  long verifyResult_ = 0;  // X509_V_OK
};

}  // namespace sensornet::mqtt

#endif  // SENSORNET_MQTT_CLIENTSETUP_H_
