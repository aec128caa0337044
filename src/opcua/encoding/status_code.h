// OPC UA status codes (OPC 10000-4 §7.39, OPC 10000-6 §5.2.2.11): the codes
// this client uses by name, and the text form of any code.
//
// The table behind StatusCodeName/StatusCodeText is generated from the OPC
// Foundation's StatusCode.csv (tools/opcua/gen_status_codes.py); lookups use
// the top 16 bits, so info bits in the low half do not hide a known code.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::opcua {

inline constexpr uint32_t kGood = 0x00000000;
inline constexpr uint32_t kBad = 0x80000000;
inline constexpr uint32_t kBadInternalError = 0x80020000;
inline constexpr uint32_t kBadOutOfMemory = 0x80030000;
inline constexpr uint32_t kBadResourceUnavailable = 0x80040000;
inline constexpr uint32_t kBadCommunicationError = 0x80050000;
inline constexpr uint32_t kBadDecodingError = 0x80070000;
inline constexpr uint32_t kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr uint32_t kBadUnknownResponse = 0x80090000;
inline constexpr uint32_t kBadTimeout = 0x800A0000;
inline constexpr uint32_t kBadServiceUnsupported = 0x800B0000;
inline constexpr uint32_t kBadShutdown = 0x800C0000;
inline constexpr uint32_t kBadServerNotConnected = 0x800D0000;
inline constexpr uint32_t kBadServerHalted = 0x800E0000;
inline constexpr uint32_t kBadNothingToDo = 0x800F0000;
inline constexpr uint32_t kBadTooManyOperations = 0x80100000;
inline constexpr uint32_t kBadCertificateInvalid = 0x80120000;
inline constexpr uint32_t kBadSecurityChecksFailed = 0x80130000;
inline constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr uint32_t kBadNonceInvalid = 0x80240000;
inline constexpr uint32_t kBadSessionIdInvalid = 0x80250000;
inline constexpr uint32_t kBadSessionClosed = 0x80260000;
inline constexpr uint32_t kBadSessionNotActivated = 0x80270000;
inline constexpr uint32_t kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr uint32_t kBadNoCommunication = 0x80310000;
inline constexpr uint32_t kBadWaitingForInitialData = 0x80320000;
inline constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t kBadNotReadable = 0x803A0000;
inline constexpr uint32_t kBadNotWritable = 0x803B0000;
inline constexpr uint32_t kBadSecurityPolicyRejected = 0x80550000;
inline constexpr uint32_t kBadTooManySessions = 0x80560000;
inline constexpr uint32_t kBadTypeMismatch = 0x80740000;
inline constexpr uint32_t kBadTooManySubscriptions = 0x80770000;
inline constexpr uint32_t kBadTooManyPublishRequests = 0x80780000;
inline constexpr uint32_t kBadNoSubscription = 0x80790000;
inline constexpr uint32_t kBadTcpServerTooBusy = 0x807D0000;
inline constexpr uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t kBadTcpInternalError = 0x80820000;
inline constexpr uint32_t kBadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr uint32_t kBadRequestInterrupted = 0x80840000;
inline constexpr uint32_t kBadRequestTimeout = 0x80850000;
inline constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
inline constexpr uint32_t kBadSequenceNumberInvalid = 0x80880000;
inline constexpr uint32_t kBadOutOfService = 0x808D0000;
inline constexpr uint32_t kBadConnectionRejected = 0x80AC0000;
inline constexpr uint32_t kBadDisconnect = 0x80AD0000;
inline constexpr uint32_t kBadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t kBadInvalidState = 0x80AF0000;
inline constexpr uint32_t kBadRequestTooLarge = 0x80B80000;
inline constexpr uint32_t kBadResponseTooLarge = 0x80B90000;
inline constexpr uint32_t kBadTooManyMonitoredItems = 0x80DB0000;

inline bool IsGood(uint32_t code) { return (code & 0xC0000000u) == 0; }
inline bool IsBad(uint32_t code) { return (code & 0x80000000u) != 0; }

// The symbolic name ("BadTimeout"), or empty for a code not in the table.
std::string_view StatusCodeName(uint32_t code);
// "<description> <name> (0x<HEX>)", e.g.
// "The operation timed out. BadTimeout (0x800A0000)"; "0x<HEX>" for a code
// without a description. The hex digits are those of the whole code.
std::string StatusCodeText(uint32_t code);
// The kind of an error that carries `code`: kUnavailable for the codes that
// say the link failed rather than that the server answered (no session, a
// channel or connection that closed, a session the server no longer knows,
// no answer in time, a server shutting down or too busy); kOther for the rest.
ErrorKind StatusCodeKind(uint32_t code);
// The status code an error carries: the OPC UA layer's own detail of
// fl::Error (common/error.h).
struct StatusCodeDetail : ErrorDetail {
  explicit StatusCodeDetail(uint32_t c) : code(c) {}
  const uint32_t code;
};
// The status code of `error` or, failing that, of the nearest wrapped error
// that has one; 0 when there is none.
uint32_t StatusCodeOf(const Error& error);
// An Error carrying `code` besides its message, of kind kOther or `kind`.
Error ErrorWithCode(uint32_t code, std::string message);
Error ErrorWithCode(uint32_t code, ErrorKind kind, std::string message);
// An error of BadDecodingError: bytes that do not decode.
Error DecodingError(std::string message);
// An Error carrying `code`, of kind StatusCodeKind(code), with `message`.
// Every OPC UA error with a status code is made here, so that the kind
// follows the code whoever sets it (the server or this client).
Error StatusError(uint32_t code, std::string message);
// The same with the message StatusCodeText(code).
Error StatusError(uint32_t code);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_H_
