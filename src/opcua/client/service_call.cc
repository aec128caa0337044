/*
 * Fills in the header a request carries and checks the one its response brings back; CallOn
 * applies that check after decoding.
 */
#include "opcua/client/service_call.h"

namespace fl::opcua {

RequestHeader NewRequestHeader(const NodeId& token, uint32_t handle,
                               std::chrono::milliseconds timeout) {
  RequestHeader header;
  header.authentication_token = token;
  header.timestamp = DateTime::Now();
  header.request_handle = handle;
  // The cast expects a non-negative timeout below 2^32 ms, about 49 days.
  header.timeout_hint = static_cast<uint32_t>(timeout.count());
  return header;
}

Status CheckServiceResult(const ResponseHeader& header) {
  if (!IsGood(header.service_result)) return StatusError(header.service_result);
  return OkStatus();
}

}  // namespace fl::opcua
