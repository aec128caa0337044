// The client side of an OPC UA secure channel (OPC 10000-6 §6.7) over one
// UACP connection: OpenSecureChannel (Issue, then Renew at 75 % of the
// revised lifetime), service requests as MSG chunks, CloseSecureChannel.
//
// Many requests may be in flight at once; each response is matched to its
// request by request id. A request that gets no response fails with
// BadTimeout 250 ms after its timeout. When the connection fails, every
// pending request fails at once and the lost handler runs once.
//
// Threads: the channel has none of its own. Its socket is read and its timers
// (request timeouts, renewal) run on the connection's event loop
// (event_loop.h), which its owner hands in and keeps. Call
// reads the socket on the calling thread while it waits, so a request with
// nothing else in flight costs no hand-off between threads. SendRequest,
// Call, Close, is_open and max_request_size may be called from any thread.
// Completion callbacks and the lost handler run on whichever thread reads
// the socket or runs the timer (or on the caller's thread when a request
// fails before it is sent, and on the thread that calls Close); they must
// not block. They may send further requests (SendRequest then waits for the
// socket on that thread, bounded by the request's timeout), and they may
// close or destroy the channel.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHANNEL_H_
#define FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "opcua/secure/security_policy.h"
#include "opcua/transport/clock.h"
#include "opcua/transport/event_loop.h"
#include "opcua/transport/uacp.h"

namespace fl::opcua {

struct ChannelOptions {
  std::string endpoint_url;  // opc.tcp://host:port[/path]
  // Bounds Open as a whole: TCP connect, HEL/ACK and OpenSecureChannel.
  std::chrono::milliseconds connect_timeout{10000};
  uint32_t requested_lifetime_ms = 3600000;
  std::shared_ptr<SecurityPolicy> policy;  // None when null
  TransportLimits limits;                  // what we announce in HEL and enforce on receive
  // The connection's event loop, started, which reads the socket and runs
  // the timers (its clock is the channel's). Not owned: its owner keeps it
  // until the channel is gone. Required.
  EventLoop* loop = nullptr;
};

class SecureChannel {
 public:
  // What becomes of a request's bytes once they are written: kWipeAfterSending
  // overwrites the body and every chunk made of it before they are freed,
  // for a request that carries a secret (ActivateSession's user token).
  enum class Secrecy { kNone, kWipeAfterSending };

  // Connects over TCP, exchanges HEL/ACK and opens the channel; then the
  // loop watches the socket and runs the renewal timer.
  static Result<std::unique_ptr<SecureChannel>> Open(const ChannelOptions& options);

  ~SecureChannel();  // Close()
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Sends one service request. `body` is the complete encoded request,
  // starting with its encoding NodeId and RequestHeader (whose handle,
  // timeout hint and authentication token the caller fills in). `done` is
  // called exactly once with the complete response body (starting with the
  // response's encoding NodeId, e.g. 634 ReadResponse or 397 ServiceFault) or
  // an error: BadTimeout 250 ms after `timeout`, BadRequestTooLarge for a body
  // over max_request_size(), BadSecureChannelClosed / BadConnectionClosed (or
  // the server's ERR code) when the channel is or goes down, the abort code
  // when the server aborts the response.
  void SendRequest(std::string body, std::chrono::milliseconds timeout,
                   std::function<void(Result<std::string>)> done);

  // SendRequest, waiting for its outcome; the calling thread reads the
  // socket meanwhile whenever no other thread does.
  Result<std::string> Call(std::string body, std::chrono::milliseconds timeout,
                           Secrecy secrecy = Secrecy::kNone);

  // Called once, with the cause, when the channel fails other than by Close.
  // When the channel has failed already, it is called at once, on the
  // calling thread.
  void SetLostHandler(std::function<void(const Error&)> handler);

  // Sends CloseSecureChannel, closes the connection and fails the pending
  // requests with BadSecureChannelClosed. Idempotent.
  void Close();

  bool is_open() const;

  // The largest request body the server accepts (from the negotiated
  // MaxMessageSize and MaxChunkCount); SendRequest refuses larger ones.
  uint32_t max_request_size() const;

  // The token in use (for diagnostics and tests).
  uint32_t channel_id() const;
  uint32_t token_id() const;

 private:
  class Impl;
  explicit SecureChannel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHANNEL_H_
