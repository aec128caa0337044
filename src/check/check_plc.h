// Commissioning checks of the PLC, over a session of our own that is closed
// again on every way out and writes nothing to the PLC:
//
//   "plc endpoint"     the server answers; its endpoints (policy, mode, user
//                      token types)
//   "plc certificate"  (secure session) the server certificate's SHA-1 and
//                      SHA-256 thumbprints and validity, and whether the
//                      service trusts it (configured, or the pin file); with
//                      nothing trusted yet it fails, saying how to accept
//                      it: the check never trusts on first use, and tries
//                      no session with an unjudged server
//   "plc session"      the session the service would open (plain and
//                      anonymous, or secure with the policy it would choose,
//                      SignAndEncrypt, the configured user and a certificate
//                      made in a temporary directory that is removed again)
//                      is accepted
//   "plc clock"        the PLC's current time against the gateway's
//   "node <field>"     each node of the node map (check_plc_nodes.h)
//
// The check talks to the PLC through the OPC UA client's front: one endpoint
// query, whose answer is judged and then connected to, one session attempt.
// Each network step (name resolution included) is bounded by `step_timeout`;
// a step that fails ends the PLC checks after its line, so a PLC that stops
// answering holds the checks up for about 30 s at the most.
#ifndef FEEDING_LOGGER_CHECK_CHECK_PLC_H_
#define FEEDING_LOGGER_CHECK_CHECK_PLC_H_

#include <chrono>
#include <string>

#include "check/check_report.h"
#include "common/error.h"
#include "config/node_map.h"
#include "opcua/client/opcua_client.h"

namespace fl::check {

struct PlcCheckOptions {
  std::string endpoint_url;  // opc.tcp://host:port
  // The client's options as the service makes them (intake/plc_options.h:
  // security, identity, whose password is never shown, the configured PLC
  // certificate and the pin file), or why the settings name no policy.
  Result<opcua::OpcuaClientOptions> client = opcua::OpcuaClientOptions{};
  config::LogFeedingNode nodes;
  std::chrono::milliseconds step_timeout{4000};
  // A larger difference between the two clocks fails the clock check.
  std::chrono::seconds max_clock_difference{10};
};

void CheckPlc(const PlcCheckOptions& options, CheckReport* report);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_PLC_H_
