// One service exchange on a secure channel: the request header every request
// of this client carries, and the send-wait-decode-check step shared by the
// session and the endpoint query.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SERVICE_CALL_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SERVICE_CALL_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "opcua/encoding/headers.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/secure_channel.h"

namespace fl::opcua {

// Request timeout of every service call: the channel gives up 250 ms later
// with BadTimeout; the same value goes to the server as the timeout hint.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// A header stamped now, with `token` (null before the session exists), the
// request handle and the timeout hint.
RequestHeader NewRequestHeader(const NodeId& token, uint32_t handle,
                               std::chrono::milliseconds timeout);

// The service result as an error when it is not Good.
Status CheckServiceResult(const ResponseHeader& header);

// Sends `request` (header already filled in) on `channel`, waits for the
// answer and decodes it. Errors: the channel's (BadTimeout after timeout plus
// grace, closed channel, ...), a ServiceFault, a malformed answer, or a
// service result other than Good.
template <typename Response, typename Request>
Result<Response> CallOn(SecureChannel& channel, const Request& request,
                        std::chrono::milliseconds timeout) {
  FL_ASSIGN_OR_RETURN(std::string body, channel.Call(EncodeMessage(request), timeout));
  FL_ASSIGN_OR_RETURN(Response response, DecodeMessage<Response>(body));
  FL_RETURN_IF_ERROR(CheckServiceResult(response.response_header));
  return response;
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SERVICE_CALL_H_
