// The session layer of the OPC UA client, behind its front (opcua_client.h):
// one secure channel and one session on it, and the services on that
// session.
//
// Connect opens the channel, then creates and activates the session with the
// settings of SessionOptions; Close ends the session (asking the server to
// delete its subscriptions) and then the channel and the connection.
//
// The channel sits behind the session and is replaced when it fails: the
// session marks itself disconnected, requests fail at once with
// BadServerNotConnected, and the channel-lost handler runs. The session's
// event loop then opens a new channel (at once, then every
// reconnect_interval until it succeeds or Close runs) and activates the
// existing session on it (OPC 10000-4 §5.6.3); when that fails (the session
// is gone, e.g. BadSessionIdInvalid after a server restart) it creates and
// activates a new session. The session-restored handler then runs on the
// loop, telling whether the session is new, so that the subscriptions can be
// carried over. A server that answers a request on an open channel with
// BadSessionIdInvalid or BadSessionClosed has dropped the session: that
// too is a loss, repaired the same way (with a new session).
//
// Close during a repair cuts the step in progress short (its channel is
// closed); a session the repair has already activated or created is closed
// with CloseSession, not left on the server.
//
// Threads: the session's one thread is its event loop (event_loop.h), started
// by the first Connect and joined by Close; every channel of the session is
// read and timed on it. Every method may be called from any thread; service
// calls run concurrently on the one session, each answer matched to its
// request by the channel, and a synchronous call reads the socket on the
// caller's thread while it waits. Connect and Close must not run
// concurrently with each other, nor on the loop; Abort may run with either.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SESSION_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "opcua/client/attribute_services.h"
#include "opcua/client/client_log.h"
#include "opcua/client/identity_token.h"
#include "opcua/client/service_call.h"
#include "opcua/encoding/services.h"
#include "opcua/secure/secure_channel.h"
#include "opcua/secure/security_policy.h"
#include "opcua/transport/clock.h"

namespace fl::opcua {

// The client description of our sessions: application URI, product URI,
// application name (no locale), type Client.
ApplicationDescription OurClientDescription();

// The session timeout we ask for (OPC 10000-4 §5.6.2): the Publish requests
// (at least every 10 s) and the keep-alive read (every 25 s) keep the
// session alive, and a session left behind by a process that was killed (or
// lost its link and ended) is closed by the server within half a minute, its
// subscription half a minute later (SubscriptionParameters), so that a PLC
// with room for only a few sessions has room for the next start and for its
// other clients within about a minute. The server may revise it.
inline constexpr double kRequestedSessionTimeoutMs = 30000;

struct SessionOptions {
  std::string endpoint_url;  // also sent in CreateSession
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  double requested_session_timeout_ms = kRequestedSessionTimeoutMs;
  uint32_t requested_channel_lifetime_ms = 3600000;  // 1 hour; the channel renews it
  std::vector<std::string> locale_ids = {"en-us"};
  ApplicationDescription client_description = OurClientDescription();
  std::string session_name_prefix;  // followed by the time in ns
  // The wait for the answer to CloseSession when the session closes (the
  // timeout hint stays request_timeout): a server that has stopped
  // answering must not hold up a stop for a whole request timeout.
  std::chrono::milliseconds close_timeout{3000};
  // Message security of every channel the session opens (with our
  // certificate and key and the server's certificate); None when null. Under
  // a policy other than None, CreateSession carries our certificate, the
  // server's certificate and signature are checked, and ActivateSession
  // carries our signature, each time the session is activated.
  std::shared_ptr<SecurityPolicy> security;
  std::optional<UserIdentity> identity;  // anonymous when empty
  // The user token policies of the endpoint chosen for the session; when
  // empty, those of the endpoint in the CreateSession answer with the
  // channel's policy and mode.
  std::vector<UserTokenPolicy> user_token_policies;
  // Judges the server's endpoints in each CreateSession answer against what
  // the endpoint query showed (OPC 10000-4 §5.7.2: a client that used a
  // DiscoveryEndpoint verifies them), on the thread that creates the
  // session. Its error ends the attempt before ActivateSession: the new
  // session is closed again and no user token is sent. Null: not judged.
  std::function<Status(const std::vector<EndpointDescription>& server_endpoints)>
      check_server_endpoints;
  // Runs when a channel could not be opened (Connect and every reconnection
  // attempt), on the calling thread, to tell why: its error, if any,
  // replaces the open's error (a server that now presents a certificate
  // other than the trusted one, say). Null: the open's error stands.
  std::function<Status()> recheck_server;
  std::shared_ptr<Clock> clock;                        // the loop's timers; real when null
  std::chrono::milliseconds reconnect_interval{5000};  // between attempts to reopen the channel
  ClientLog log;                                       // the losses and repairs of the connection
};

class Session : public AttributeServices {
 public:
  explicit Session(SessionOptions options);
  // Close(), if still connected.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the channel and creates and activates a session. On failure
  // nothing stays open and the error says which step failed.
  Status Connect();

  // One service call on the session: fills in the request header (token,
  // time stamp, handle, timeout hint), waits for the answer (request timeout
  // plus the channel's grace) and checks the service result.
  template <typename Response, typename Request>
  Result<Response> Call(Request request);

  // The same without waiting, with its own timeout (also the timeout hint):
  // `done` runs once with the outcome, on the thread that reads the answer
  // or runs the timeout (or the calling thread when the request cannot be
  // sent); it must not block.
  template <typename Response, typename Request>
  void CallAsync(Request request, std::chrono::milliseconds timeout,
                 std::function<void(Result<Response>)> done);

  Result<ReadResponse> Read(ReadRequest request) override {
    return Call<ReadResponse>(std::move(request));
  }
  Result<WriteResponse> Write(WriteRequest request) override {
    return Call<WriteResponse>(std::move(request));
  }

  // CloseSession with DeleteSubscriptions, then CloseSecureChannel and the
  // connection. Returns the CloseSession outcome. Idempotent.
  Status Close();

  // Cuts everything short for a stop that cannot wait for a server that
  // answers slowly or not at all: the channel in use, or the one a
  // connection attempt or a repair is opening a session on, is closed, so
  // that every request in flight fails at once; nothing is opened again and
  // no CloseSession is sent (the server ends the session at its timeout).
  // A channel still being opened gives up within its connect timeout. Close
  // follows as usual. Any thread, concurrently with Connect too.
  void Abort();

  // Runs once per failed channel, on the thread that met the failure, with
  // the cause; it must not block and must not call Connect or Close.
  void SetChannelLostHandler(std::function<void(const Error&)> handler);

  // Runs on the loop after each repair, with true when a new session had to
  // be created (the old session and its subscriptions are gone from this
  // side's view) and false when the old session was activated on the new
  // channel. It may make service calls.
  void SetSessionRestoredHandler(std::function<void(bool new_session)> handler);

  // The session's event loop: session-level timers and work (keep-alive,
  // publishing) run on it too.
  EventLoop& loop() const { return *loop_; }

  bool connected() const;
  // True once Close has been called: failures after it are expected.
  bool closed() const;
  // Where the client's lines go (SessionOptions::log).
  const ClientLog& log() const { return options_.log; }
  // The session timeout the server granted the last session it created.
  double revised_session_timeout_ms() const { return revised_session_timeout_ms_.load(); }

 private:
  struct Active {
    std::shared_ptr<SecureChannel> channel;
    NodeId token;
  };
  // The channel and token of a connected session, or BadServerNotConnected.
  Result<Active> active() const;
  uint32_t NextHandle() { return ++last_handle_; }
  Result<std::shared_ptr<SecureChannel>> OpenChannel() const;
  Status CreateAndActivate(SecureChannel& channel, NodeId* session_id, NodeId* token,
                           TokenContext* context);
  // The server's certificate, nonce and signature in its CreateSession
  // answer, checked under message security.
  Status CheckServerProof(const CreateSessionRequest& request,
                          const CreateSessionResponse& response) const;
  // ActivateSession with our signature (over the leaf of the server's
  // certificate and its last nonce, OPC 10000-4 §5.7.3.2) and identity token;
  // keeps the server's new nonce in `context`. The encoded request, which
  // holds the token, is wiped once sent.
  Status Activate(SecureChannel& channel, const NodeId& token, TokenContext* context);
  // Makes `channel` the channel of the session; false (nothing
  // changed) when Close came first.
  bool Install(std::shared_ptr<SecureChannel> channel, const NodeId& session_id,
               const NodeId& token, const TokenContext& context);
  // CloseSession (deleting its subscriptions) with the close timeout.
  Status CloseOn(SecureChannel& channel, const NodeId& token);
  void OnChannelLost(const SecureChannel* channel, const Error& cause);
  // A failed call on `channel`: a server that no longer knows the session
  // makes it a loss like a failed channel.
  void OnCallFailed(const SecureChannel* channel, const Error& error);
  // One repair attempt on the loop; the next one reconnect_interval later
  // when it fails.
  void Repair();
  // Opens a channel and activates the session on it: true for a new
  // session, false for the old one.
  Result<bool> Restore();

  const SessionOptions options_;
  const std::shared_ptr<SecurityPolicy> policy_;  // options_.security, or None
  const std::unique_ptr<EventLoop> loop_;         // outlives every channel of the session
  std::atomic<uint32_t> last_handle_{0};
  std::atomic<double> revised_session_timeout_ms_{0};

  mutable Mutex mu_;  // never held while calling the channel
  bool loop_started_ GUARDED_BY(mu_) = false;
  std::shared_ptr<SecureChannel> channel_ GUARDED_BY(mu_);
  NodeId session_id_ GUARDED_BY(mu_);
  NodeId token_ GUARDED_BY(mu_);
  // What the next activation of the session needs.
  TokenContext token_context_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  // The channel a connection attempt or a repair is opening a session on,
  // until it is installed.
  std::shared_ptr<SecureChannel> restoring_ GUARDED_BY(mu_);
  std::optional<Error> lost_cause_ GUARDED_BY(mu_);
  std::function<void(const Error&)> lost_handler_ GUARDED_BY(mu_);
  std::function<void(bool)> restored_handler_ GUARDED_BY(mu_);
};

template <typename Response, typename Request>
Result<Response> Session::Call(Request request) {
  FL_ASSIGN_OR_RETURN(Active session, active());
  request.request_header = NewRequestHeader(session.token, NextHandle(), options_.request_timeout);
  Result<Response> response = CallOn<Response>(*session.channel, request, options_.request_timeout);
  if (!response.ok()) OnCallFailed(session.channel.get(), response.error());
  return response;
}

template <typename Response, typename Request>
void Session::CallAsync(Request request, std::chrono::milliseconds timeout,
                        std::function<void(Result<Response>)> done) {
  Result<Active> session = active();
  if (!session.ok()) {
    done(session.error());
    return;
  }
  request.request_header = NewRequestHeader(session->token, NextHandle(), timeout);
  SecureChannel* channel = session->channel.get();
  channel->SendRequest(EncodeMessage(request), timeout,
                       [this, channel, done = std::move(done)](Result<std::string> body) {
                         if (!body.ok()) return done(body.error());
                         Result<Response> response = DecodeMessage<Response>(*body);
                         if (!response.ok()) return done(response.error());
                         Status result = CheckServiceResult(response->response_header);
                         if (!result.ok()) {
                           OnCallFailed(channel, result.error());
                           return done(result.error());
                         }
                         done(std::move(response));
                       });
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SESSION_H_
