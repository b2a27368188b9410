// SPDX-License-Identifier: MIT
#include "mqtt/ClientSetup.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace sensornet::mqtt {
namespace {

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

void initMqttLibrary() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

std::optional<std::string> configureClient(mosquitto* client, const MqttSettings& settings,
                                           MqttVersion version,
                                           std::optional<std::string>& password) {
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                       version == MqttVersion::k5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // The client keeps its own copy for every reconnection; ours goes at once.
  const int login = settings.username.empty()
                        ? MOSQ_ERR_SUCCESS
                        : mosquitto_username_pw_set(client, settings.username.c_str(),
                                                    password ? password->c_str() : nullptr);
  if (password) wipe(*password);
  if (login != MOSQ_ERR_SUCCESS) return std::string("the login: ") + mosquitto_strerror(login);
  if (!settings.tls) return std::nullopt;
  const auto given = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const char* cert = given(settings.certFile);
  const char* key = given(settings.keyFile);
  // With neither a CA file nor a CA directory the system's store verifies the broker: OpenSSL's
  // certificate directory (/usr/lib/ssl/certs, that is /etc/ssl/certs, on Debian), as well as
  // what the library loads as the system's own.
  const bool systemStore = settings.caFile.empty() && settings.caPath.empty();
  const char* caPath = systemStore ? X509_get_default_cert_dir() : given(settings.caPath);
  int rc =
      systemStore ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1) : MOSQ_ERR_SUCCESS;
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_tls_set(client, given(settings.caFile), caPath, cert, key, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
  return "cannot use the TLS files (" + settings.trustName() +
         (cert != nullptr ? ", --cert " + settings.certFile : "") +
         (key != nullptr ? ", --key " + settings.keyFile : "") + "): " + mosquitto_strerror(rc);
}

std::string connackText(int rc, MqttVersion version) {
  if (version == MqttVersion::k5) return mosquitto_reason_string(rc);
  return mosquitto_connack_string(rc);
}

bool meansLostConnection(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
         (rc == MOSQ_ERR_ERRNO && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN));
}

void ConnectionDiagnosis::noteLog(mosquitto* client, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  // The client logs the handshake's failure while its TLS session still holds the verification's
  // result, which names the cause its log line does not ("certificate verify failed" for all).
  const auto* tls = static_cast<const SSL*>(mosquitto_ssl_get(client));
  const long result = tls != nullptr ? SSL_get_verify_result(tls) : X509_V_OK;
  lastError_ = text;
  if (result != X509_V_OK) verifyResult_ = result;
}

std::string ConnectionDiagnosis::failureReason(int rc, const MqttSettings& settings) const {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_EAI) return "unknown host " + settings.host;
  // A handshake refused by the broker shows as a lost connection, with OpenSSL's reason logged.
  if ((rc == MOSQ_ERR_TLS || lastError_.find("OpenSSL Error") != std::string::npos) &&
      !lastError_.empty()) {
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const std::size_t cut = lastError_.rfind("::");
    std::string why =
        "TLS failure: " + (cut == std::string::npos ? lastError_ : lastError_.substr(cut + 2));
    if (why.find("certificate verify failed") != std::string::npos)
      why += ": " + verifyCause(settings);
    return why;
  }
  if (!lastError_.empty()) return std::string(mosquitto_strerror(rc)) + " (" + lastError_ + ")";
  return mosquitto_strerror(rc);
}

bool ConnectionDiagnosis::closedUnanswered(int rc) const {
  return rc == MOSQ_ERR_CONN_LOST && lastError_.find("OpenSSL Error") == std::string::npos;
}

std::string ConnectionDiagnosis::verifyCause(const MqttSettings& settings) const {
  switch (verifyResult_) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "the broker's certificate is not signed by a CA of " + settings.trustName() + " (" +
             X509_verify_cert_error_string(verifyResult_) + ")";
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      // The client checks the host name itself, and fails the verification without a code.
      return "the broker's certificate does not name the host " + settings.host;
    default:
      // Expired, not yet valid, revoked, of the wrong purpose...
      return std::string("the broker's certificate: ") +
             X509_verify_cert_error_string(verifyResult_);
  }
}

}  // namespace sensornet::mqtt
