// Node reads and writes on the session, and the typed extraction of read
// results; the feeding handshake and the keep-alive use them.
//
//   ReadNodeValues  the current values of several nodes in one Read request
//   WriteNodeValue  one value to one node, with its log lines
//   ValueAt        one typed value out of a read result, naming the field
//   IsLinkFailure  whether a failed request may be made again once the
//                  session is back
//   IsPassingStatus whether the server's refusal may pass
//
// Node ids are texts in the standard notation (ns=3;s=..., i=2258), parsed
// only here. All three may be called from any thread at once.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_NODE_IO_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_NODE_IO_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "opcua/client/attribute_services.h"
#include "opcua/client/client_log.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// Reads the Value attribute of every node in one request (max age 0, source
// and server time stamps) and returns one data value per node, in request
// order. Errors: the first text that does not parse (nothing is sent); the
// service's error; an answer without one result per node; or the status of
// the first result when it is not Good. Later results are passed on whatever
// their status.
Result<std::vector<DataValue>> ReadNodeValues(AttributeServices& client,
                                              const std::vector<std::string>& node_ids);

// Writes `value` (and nothing else: no status, no time stamps) to the Value
// attribute of one node. Returns the status of the write, or an error only
// when there is no such status: the parse error (nothing sent or logged), or
// the service's error (logged as a warning). A refused write returns the
// server's status and logs a warning. The lines go to `log`.
Result<uint32_t> WriteNodeValue(AttributeServices& client, const std::string& node_id,
                                const Variant& value, const ClientLog& log);

// The value at `index` of a read result, if it is exactly of the OPC UA type
// that T stands for: String (std::string), Int32 (int32_t) or Int16
// (int16_t); there is no conversion between types. Errors name `field`:
// "missing OPC UA value for <field>" (index outside the list), "empty OPC UA
// value for <field>" (no value), "unexpected OPC UA type for <field>: <type>"
// (Variant::TypeName, such as uint16 or float32). The data value's status is
// not judged; an empty value's error carries it as its code.
template <typename T>
requires(std::is_same_v<T, std::string> || std::is_same_v<T, int32_t> ||
         std::is_same_v<T, int16_t>) Result<T> ValueAt(const std::vector<DataValue>& values,
                                                       int index, const std::string& field) {
  if (index < 0 || static_cast<size_t>(index) >= values.size()) {
    return Error(StrCat("missing OPC UA value for ", field));
  }
  const Variant& value = values[static_cast<size_t>(index)].value;
  if (value.empty()) {
    // The text stays as it is; the status (BadUserAccessDenied, say) rides
    // along as the error's code for the caller to name.
    return ErrorWithCode(values[static_cast<size_t>(index)].status,
                         StrCat("empty OPC UA value for ", field));
  }
  const T* held = value.get_if<T>();
  if (held == nullptr) {
    return Error(StrCat("unexpected OPC UA type for ", field, ": ", value.TypeName()));
  }
  return *held;
}

// Whether `error` (of ReadNodeValues, WriteNodeValue or another service call)
// says that the link failed rather than that the server answered: no session
// (a repair in progress), a channel or connection that closed, a session the
// server no longer knows, or no answer in time. The request may or may not
// have been carried out; it can be made again once the session is back.
// These are the errors of kind kUnavailable (StatusCodeKind, status_code.h).
bool IsLinkFailure(const Error& error);

// Whether `code`, the server's answer to a request or the status of one of
// its results, says that the server cannot serve it now but may soon, so
// that the same request may be made again after a pause: an Uncertain
// status; values not there yet, as after the server's restart
// (BadWaitingForInitialData); a data source not reached (BadNoCommunication,
// BadOutOfService); something the server is short of now
// (BadResourceUnavailable, BadOutOfMemory, BadTooManyOperations,
// BadTooManySessions, BadTooManySubscriptions, BadTooManyMonitoredItems); a
// server halted; and the codes of the link failures. Every other Bad code
// is final for that request: a node it does not know, a write it does not
// allow, a wrong type, a refused user (BadNodeIdUnknown, BadNotWritable,
// BadUserAccessDenied, BadTypeMismatch, ...).
bool IsPassingStatus(uint32_t code);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_NODE_IO_H_
