/*
 * Turns the opcua_* settings into the options an OPC UA client is built from. PlcClientOptions
 * gathers them, taking the address from PlcEndpointUrl, the policy from RequiredSecurePolicy and
 * the log sink from ServiceClientLog. The only setting that can make it fail here is the security
 * policy, and only with TLS enabled.
 */
#include "intake/plc_options.h"

#include "log/logger.h"
#include "opcua/client/secure_start.h"

namespace fl::intake {

std::string PlcEndpointUrl(const config::Settings& settings) {
  std::string host = settings.opcua_ip_address.empty() ? "localhost" : settings.opcua_ip_address;
  // An IPv6 address stands in brackets in a URL, or its colons would be
  // taken for the port's.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  std::string port = settings.opcua_port.empty() ? "4840" : settings.opcua_port;
  return "opc.tcp://" + host + ":" + port;
}

Result<const opcua::SecurePolicySuite*> RequiredSecurePolicy(const config::Settings& settings) {
  // A successful result holding null means that no policy is required, so callers must test the
  // pointer as well as ok().
  if (!settings.opcua_tls_enabled) return static_cast<const opcua::SecurePolicySuite*>(nullptr);
  Result<const opcua::SecurePolicySuite*> policy =
      opcua::ParseRequiredSecurePolicy(settings.opcua_security_policy);
  if (!policy.ok()) return Error::Wrap("opcua_security_policy: ", policy.error());
  return policy;
}

Result<opcua::OpcuaClientOptions> PlcClientOptions(const config::Settings& settings,
                                                   const SystemPaths& paths) {
  opcua::OpcuaClientOptions options;
  options.endpoint_url = PlcEndpointUrl(settings);
  options.identity = {settings.opcua_username, settings.opcua_password};
  options.security =
      settings.opcua_tls_enabled ? opcua::SessionSecurity::kSecure : opcua::SessionSecurity::kPlain;
  options.server_certificate_file = settings.opcua_server_certificate;
  options.pin_file = paths.TrustedPlcCertificateFile();
  // Returns the error at once, so a caller never gets half-filled options.
  FL_ASSIGN_OR_RETURN(options.security_policy, RequiredSecurePolicy(settings));
  options.log = ServiceClientLog();
  return options;
}

opcua::ClientLog ServiceClientLog() {
  return opcua::ClientLog([](opcua::LogLevel level, std::string line) {
    switch (level) {
      case opcua::LogLevel::kWarning:
        log::Log().Warn(std::move(line));
        return;
      case opcua::LogLevel::kInfo:
        log::Log().Info(std::move(line));
        return;
      case opcua::LogLevel::kDebug:
        log::Log().Debug(std::move(line));
        return;
    }
  });
}

}  // namespace fl::intake
