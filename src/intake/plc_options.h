// The PLC client's options from the settings: the one translation of the
// opcua_* settings into what the OPC UA client takes, for the service's PLC
// source (app/service.cc) and for `check` alike, so that both talk to the
// PLC the same way.
#ifndef FEEDING_LOGGER_INTAKE_PLC_OPTIONS_H_
#define FEEDING_LOGGER_INTAKE_PLC_OPTIONS_H_

#include <string>

#include "common/error.h"
#include "common/system_paths.h"
#include "config/settings_record.h"
#include "opcua/client/opcua_client.h"
#include "opcua/secure/security_policy.h"

namespace fl::intake {

// "opc.tcp://<host>:<port>" from the settings; "localhost" and "4840" stand in
// for an empty host or port. Both are inserted as text, unchanged, except
// that an IPv6 address is put in brackets.
std::string PlcEndpointUrl(const config::Settings& settings);

// The secure policy the settings require (null: none). The setting concerns
// the secure session only: with opcua_tls_enabled off it has no effect and
// is not judged (null). Error: "opcua_security_policy: '<value>' is none of
// <our policies>".
Result<const opcua::SecurePolicySuite*> RequiredSecurePolicy(const config::Settings& settings);

// The endpoint (PlcEndpointUrl), the session's security (plain, or secure
// with the required policy), the identity (the password shared, not
// copied), the configured PLC certificate and the gateway's pin file of
// `paths`, and the client's lines into the service's log (ServiceClientLog).
// Every other option keeps its default: the owner adds its own callbacks,
// bounds and stop. Error: that of RequiredSecurePolicy.
Result<opcua::OpcuaClientOptions> PlcClientOptions(const config::Settings& settings,
                                                   const SystemPaths& paths = {});

// The OPC UA client's lines into the service's log (log/logger.h), each at
// its level.
opcua::ClientLog ServiceClientLog();

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_PLC_OPTIONS_H_
