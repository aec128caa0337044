/*
 * Turns a reply of the wrong type, or a ServiceFault, into an Error with a status code.
 */
#include "opcua/encoding/services.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Error UnexpectedTypeError(uint32_t got, uint32_t want) {
  return ErrorWithCode(kBadUnknownResponse,
                       StrCat("unexpected message type i=", got, " (expected i=", want, ")"));
}

Error ServiceFaultError(const ServiceFault& fault) {
  uint32_t code = fault.response_header.service_result;
  // A result without the top bit, such as 0, would read as no failure, so it is replaced.
  return StatusError(IsBad(code) ? code : kBadUnknownResponse);
}

}  // namespace fl::opcua
