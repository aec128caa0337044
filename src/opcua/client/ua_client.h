// The OPC UA client the process talks to the PLC through: one secure channel
// and one session on it, and the services on that session.
//
// Connect opens the channel, then creates and activates the session with the
// settings of UaClientOptions; Close ends the session (asking the server to
// delete its subscriptions) and then the channel and the connection.
//
// The channel sits behind the session and can be replaced: when it fails,
// the client marks itself disconnected, requests fail at once with
// BadServerNotConnected, and the channel-lost handler runs (the hook of the
// reconnection machinery, which reopens a channel and reactivates or
// recreates the session).
//
// Threads: every method may be called from any thread; service calls run
// concurrently on the one session, each answer matched to its request by the
// channel. Connect and Close must not run concurrently with each other.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_UA_CLIENT_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_UA_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "opcua/client/attribute_services.h"
#include "opcua/client/service_call.h"
#include "opcua/encoding/services.h"
#include "opcua/secure/clock.h"
#include "opcua/secure/secure_channel.h"

namespace fl::opcua {

// The client description of our sessions: application URI, product URI,
// application name (no locale), type Client.
ApplicationDescription OurClientDescription();

struct UaClientOptions {
  std::string endpoint_url;                               // also sent in CreateSession
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  double requested_session_timeout_ms = 1200000;          // 20 minutes
  uint32_t requested_channel_lifetime_ms = 3600000;       // 1 hour; the channel renews it
  std::vector<std::string> locale_ids = {"en-us"};
  ApplicationDescription client_description = OurClientDescription();
  std::string session_name_prefix;                        // followed by the time in ns
  // Sent in ActivateSession; anonymous with an empty policy id by default.
  ExtensionObject user_identity_token = MakeExtensionObject(AnonymousIdentityToken{});
  std::shared_ptr<Clock> clock;                           // channel timers; real when null
};

class UaClient : public AttributeServices {
 public:
  explicit UaClient(UaClientOptions options);
  // Close(), if still connected.
  ~UaClient() override;
  UaClient(const UaClient&) = delete;
  UaClient& operator=(const UaClient&) = delete;

  // Opens the channel and creates and activates a session. On failure
  // nothing stays open and the error says which step failed.
  Status Connect();

  // One service call on the session: fills in the request header (token,
  // time stamp, handle, timeout hint), waits for the answer (request timeout
  // plus the channel's grace) and checks the service result.
  template <typename Response, typename Request>
  Result<Response> Call(Request request);

  Result<ReadResponse> Read(ReadRequest request) override { return Call<ReadResponse>(std::move(request)); }
  Result<WriteResponse> Write(WriteRequest request) override {
    return Call<WriteResponse>(std::move(request));
  }

  // CloseSession with DeleteSubscriptions, then CloseSecureChannel and the
  // connection. Returns the CloseSession outcome. Idempotent.
  Status Close();

  // Runs once per failed channel, on a channel thread, with the cause; it
  // must not block and must not call Connect or Close on that thread.
  void SetChannelLostHandler(std::function<void(const Error&)> handler);

  bool connected() const;
  // True once Close has been called: failures after it are expected.
  bool closed() const;
  // The server's id of the current session (null before Connect).
  NodeId session_id() const;

 private:
  struct Active {
    std::shared_ptr<SecureChannel> channel;
    NodeId token;
  };
  // The channel and token of a connected session, or BadServerNotConnected.
  Result<Active> active() const;
  uint32_t NextHandle() { return ++last_handle_; }
  Status CreateAndActivate(SecureChannel& channel, NodeId* session_id, NodeId* token);
  void OnChannelLost(const SecureChannel* channel, const Error& cause);

  const UaClientOptions options_;
  std::atomic<uint32_t> last_handle_{0};

  mutable std::mutex mu_;  // guards the fields below; never held while calling the channel
  std::shared_ptr<SecureChannel> channel_;
  NodeId session_id_;
  NodeId token_;
  bool connected_ = false;
  bool closed_ = false;
  std::optional<Error> lost_cause_;
  std::function<void(const Error&)> lost_handler_;
};

template <typename Response, typename Request>
Result<Response> UaClient::Call(Request request) {
  FL_ASSIGN_OR_RETURN(Active session, active());
  request.request_header = NewRequestHeader(session.token, NextHandle(), options_.request_timeout);
  return CallOn<Response>(*session.channel, request, options_.request_timeout);
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_UA_CLIENT_H_
