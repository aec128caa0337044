// The service settings record: loaded once per start (settings.h) and passed
// on as a value; settings never change while the process runs.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_RECORD_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_RECORD_H_

#include <string>

#include "common/secret_text.h"

namespace fl::config {

// The built-in base URL of the cloud API (a build-time choice; path /v1).
const char* DefaultApiConnectionString();

struct Settings {
  std::string locale = "en";
  std::string tarvo_api_connection_string = DefaultApiConnectionString();
  std::string tarvo_client_id;
  std::string tarvo_api_token;  // secret: request headers only, never logged
  std::string opcua_ip_address = "localhost";
  std::string opcua_port = "4840";
  bool opcua_tls_enabled = false;
  std::string opcua_username;
  // Secret: never logged. Its copies (the PLC client's among them) share one
  // buffer, wiped when the last goes.
  SecretText opcua_password;
  // The PLC's certificate file (PEM or DER) a secure session must find; empty:
  // the certificate of the first secure session is kept and trusted.
  std::string opcua_server_certificate;
  // The secure policy a secure session must use (its name, e.g.
  // "Aes256_Sha256_RsaPss"); empty: the first of ours the PLC offers. No
  // effect on the plain session (opcua_tls_enabled false), where it is not
  // judged either.
  std::string opcua_security_policy;
  // Every pause and bound of the point buffer's backlog multiplied by this
  // factor, from 0.001 to 1; empty: 1. For tests and demonstrations.
  std::string backlog_time_scale;
  bool test_mode = false;
  bool debug_mode = false;
  bool trace_mode = false;
  bool sync_substratelist = false;
  std::string sentry_organisation;
  std::string sentry_dsn;  // holds the collector's key: never logged
};

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_RECORD_H_
