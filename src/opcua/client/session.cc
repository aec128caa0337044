/*
 * Opens a secure channel, creates and activates a session on it, and repairs the pair when it is
 * lost. Connect and Restore share the same steps: OpenChannel, then Activate or CreateAndActivate,
 * then Install, which alone puts a channel into service. A loss reaches OnChannelLost from the
 * channel or from OnCallFailed, and Repair then runs on the loop until Restore succeeds or the
 * session is closed. The slow steps run without mu_, so Close and Abort can come between them;
 * closed_, aborted_ and restoring_ tell the step in progress, which must recheck them under mu_
 * before going on.
 */
#include "opcua/client/session.h"

#include <utility>

#include "common/strings.h"
#include "opcua/client/client_identity.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/crypto.h"

namespace fl::opcua {
namespace {

// Length of the nonce we send and the least length CheckServerProof accepts from the server: 31
// bytes are refused, 32 or more pass.
constexpr size_t kClientNonceSize = 32;

// Appends the wall clock's nanosecond count to the prefix, so that sessions created one after
// another get different names.
std::string SessionName(const std::string& prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return StrCat(prefix, static_cast<int64_t>(ns.count()));
}

}  // namespace

ApplicationDescription OurClientDescription() {
  ApplicationDescription d;
  d.application_uri = kClientApplicationUri;
  d.product_uri = kClientProductUri;
  d.application_name.text = kClientApplicationName;
  d.application_type = ApplicationType::kClient;
  return d;
}

// options_ is declared before policy_ and loop_ and so is initialised first; both must read
// options_, since the parameter has already been moved from.
Session::Session(SessionOptions options)
    : options_(std::move(options)),
      policy_(options_.security ? options_.security : NoneSecurityPolicy()),
      loop_(std::make_unique<EventLoop>(options_.clock)) {}

Session::~Session() { (void)Close(); }

// Used by Connect and by every repair attempt, without mu_ held. The channel is timed and read on
// loop_, so the loop must have been started.
Result<std::shared_ptr<SecureChannel>> Session::OpenChannel() const {
  ChannelOptions channel_options;
  channel_options.endpoint_url = options_.endpoint_url;
  channel_options.connect_timeout = options_.request_timeout;
  channel_options.requested_lifetime_ms = options_.requested_channel_lifetime_ms;
  channel_options.loop = loop_.get();
  channel_options.policy = policy_;
  Result<std::unique_ptr<SecureChannel>> opened = SecureChannel::Open(channel_options);
  if (!opened.ok()) {
    // An OK from recheck_server falls through to the open's own error. After Close or Abort the
    // recheck is skipped, since the failure then needs no explanation.
    if (options_.recheck_server && !closed()) FL_RETURN_IF_ERROR(options_.recheck_server());
    return opened.error();
  }
  return std::shared_ptr<SecureChannel>(std::move(opened).value());
}

Status Session::Connect() {
  {
    MutexLock lock(&mu_);
    // The flag is set only after Start succeeds, so a Connect that failed here can try again.
    if (!loop_started_) {
      FL_RETURN_IF_ERROR(loop_->Start());
      loop_started_ = true;
    }
  }
  FL_ASSIGN_OR_RETURN(std::shared_ptr<SecureChannel> channel, OpenChannel());
  {
    MutexLock lock(&mu_);
    // An Abort during OpenChannel found no channel to close, in channel_ or in restoring_; the
    // flag is the only trace it left, so it has to be checked before the session is created.
    if (aborted_) {
      channel->Close();
      return StatusError(kBadShutdown, "connection attempt cut short: the client is stopping");
    }
    // From here on Abort and Close can reach the channel and make a pending CreateSession or
    // ActivateSession fail at once.
    restoring_ = channel;
  }
  NodeId session_id, token;
  TokenContext context;
  Status status = CreateAndActivate(*channel, &session_id, &token, &context);
  {
    MutexLock lock(&mu_);
    restoring_.reset();
    // Abort may come after the last answer has arrived, when closing the channel no longer fails a
    // call; the flag turns that success into a failure.
    if (status.ok() && aborted_) {
      status = StatusError(kBadShutdown, "connection attempt cut short: the client is stopping");
    }
    // Cleared under the same lock as the check of aborted_. An Abort that comes later sets closed_
    // again, and Install then refuses the channel.
    if (status.ok()) closed_ = false;
  }
  if (!status.ok()) {
    channel->Close();
    return status;
  }
  (void)Install(std::move(channel), session_id, token, context);
  return OkStatus();
}

// Copies channel_ instead of moving it, so that the Close that follows still finds it; with
// connected_ false, Close sends no CloseSession and OnChannelLost starts no repair. Nothing resets
// aborted_, so a later Connect on this object fails with BadShutdown.
void Session::Abort() {
  std::shared_ptr<SecureChannel> channel;
  std::shared_ptr<SecureChannel> restoring;
  {
    MutexLock lock(&mu_);
    aborted_ = true;
    closed_ = true;
    connected_ = false;
    channel = channel_;
    restoring = std::move(restoring_);
  }
  if (restoring != nullptr) restoring->Close();
  if (channel != nullptr) channel->Close();
}

Status Session::CloseOn(SecureChannel& channel, const NodeId& token) {
  CloseSessionRequest close;
  close.request_header = NewRequestHeader(token, NextHandle(), options_.request_timeout);
  close.delete_subscriptions = true;
  return CallOn<CloseSessionResponse>(channel, close, options_.close_timeout).status();
}

// On false the channel is still open and stays the caller's to close. The lost handler gets a raw
// pointer, used only to compare addresses; a shared_ptr held by the channel's own handler would
// keep the channel alive.
bool Session::Install(std::shared_ptr<SecureChannel> channel, const NodeId& session_id,
                      const NodeId& token, const TokenContext& context) {
  std::shared_ptr<SecureChannel> old;  // a channel that was lost before
  {
    MutexLock lock(&mu_);
    restoring_.reset();
    if (closed_) return false;
    old = std::exchange(channel_, channel);
    session_id_ = session_id;
    token_ = token;
    token_context_ = context;
    connected_ = true;
    lost_cause_.reset();
  }
  if (old != nullptr) old->Close();
  // Registered last: a channel that failed meanwhile reports it right here.
  channel->SetLostHandler(
      [this, raw = channel.get()](const Error& cause) { OnChannelLost(raw, cause); });
  return true;
}

// `context` goes in and out: the signature covers the certificate and nonce it holds, and the
// server's next nonce replaces the old one for the following activation. CallOn is not used
// because it has no way to ask for the encoded request to be wiped.
Status Session::Activate(SecureChannel& channel, const NodeId& token, TokenContext* context) {
  ActivateSessionRequest activate;
  activate.request_header = NewRequestHeader(token, NextHandle(), options_.request_timeout);
  FL_ASSIGN_OR_RETURN(activate.client_signature,
                      policy_->SignSession(ClientSignatureInput(context->server_certificate,
                                                                context->server_nonce)));
  activate.locale_ids = options_.locale_ids;
  FL_ASSIGN_OR_RETURN(activate.user_identity_token, MakeIdentityToken(options_.identity, *context));
  FL_ASSIGN_OR_RETURN(std::string body, channel.Call(EncodeActivateSession(std::move(activate)),
                                                     options_.request_timeout,
                                                     SecureChannel::Secrecy::kWipeAfterSending));
  FL_ASSIGN_OR_RETURN(ActivateSessionResponse activated,
                      DecodeMessage<ActivateSessionResponse>(body));
  FL_RETURN_IF_ERROR(CheckServiceResult(activated.response_header));
  // An empty nonce in the answer leaves the previous one in place for the next signature.
  if (!activated.server_nonce.empty()) context->server_nonce = std::move(activated.server_nonce);
  return OkStatus();
}

// OPC 10000-4 §5.6.2: under message security the server proves it holds the
// key of the endpoint's certificate by signing our certificate and nonce.
Status Session::CheckServerProof(const CreateSessionRequest& request,
                                 const CreateSessionResponse& response) const {
  if (policy_->mode() == MessageSecurityMode::kNone) return OkStatus();
  if (response.server_nonce.size() < kClientNonceSize) {
    return ErrorWithCode(kBadNonceInvalid, StrCat("server nonce of ", response.server_nonce.size(),
                                                  " bytes, expected ", kClientNonceSize));
  }
  Result<std::string> leaf = LeafCertificate(response.server_certificate);
  if (!leaf.ok() || *leaf != policy_->server_certificate()) {
    return ErrorWithCode(kBadCertificateInvalid,
                         "the server's certificate differs from its endpoint's");
  }
  // The signed data is our certificate followed directly by our nonce, exactly as sent in this
  // request; the order matters.
  Status verified = policy_->VerifySessionSignature(
      StrCat(request.client_certificate, request.client_nonce), response.server_signature);
  if (!verified.ok()) return Error::Wrap("server signature: ", verified.error());
  return OkStatus();
}

// Writes session_id and token only on success, but fills `context` before activation, so after a
// failure the caller must not keep it.
Status Session::CreateAndActivate(SecureChannel& channel, NodeId* session_id, NodeId* token,
                                  TokenContext* context) {
  CreateSessionRequest create;
  // The null token marks a request made before any session exists.
  create.request_header = NewRequestHeader(NodeId(), NextHandle(), options_.request_timeout);
  create.client_description = options_.client_description;
  create.endpoint_url = options_.endpoint_url;
  create.session_name = SessionName(options_.session_name_prefix);
  FL_ASSIGN_OR_RETURN(create.client_nonce, RandomBytes(kClientNonceSize));
  create.client_certificate = policy_->sender_certificate();
  create.requested_session_timeout = options_.requested_session_timeout_ms;
  create.max_response_message_size = TransportLimits().max_message_size;
  Result<CreateSessionResponse> created =
      CallOn<CreateSessionResponse>(channel, create, options_.request_timeout);
  if (!created.ok()) return Error::Wrap("create session: ", created.error());
  revised_session_timeout_ms_.store(created->revised_session_timeout);
  // Without a token no further request can name the session, so neither activation nor
  // CloseSession is possible.
  if (created->authentication_token.IsNull()) {
    return ErrorWithCode(kBadUnknownResponse,
                         "create session: the server sent no authentication token");
  }
  // Leaves no half-made session behind on the server.
  auto close_created = [&] {
    CloseSessionRequest close;
    close.request_header =
        NewRequestHeader(created->authentication_token, NextHandle(), options_.request_timeout);
    close.delete_subscriptions = true;
    (void)CallOn<CloseSessionResponse>(channel, close, options_.request_timeout);
  };
  Status proven = CheckServerProof(create, *created);
  if (!proven.ok()) return Error::Wrap("create session: ", proven.error());
  // Runs before Activate, which sends the user's identity token, so a mismatch ends the attempt
  // before that token leaves.
  if (options_.check_server_endpoints) {
    Status same = options_.check_server_endpoints(created->server_endpoints);
    if (!same.ok()) {
      close_created();
      return Error::Wrap("create session: ", same.error());
    }
  }
  context->policies =
      !options_.user_token_policies.empty()
          ? options_.user_token_policies
          : TokenPoliciesOf(created->server_endpoints, policy_->uri(), policy_->mode());
  context->channel_policy_uri = std::string(policy_->uri());
  // A chain counts by its leaf, for the signature and the password alike.
  Result<std::string> leaf = LeafCertificate(created->server_certificate);
  // When no leaf can be extracted, the bytes are used as the server sent them.
  context->server_certificate = leaf.ok() ? *std::move(leaf) : created->server_certificate;
  context->server_nonce = created->server_nonce;
  Status activated = Activate(channel, created->authentication_token, context);
  if (!activated.ok()) {
    close_created();
    return Error::Wrap("activate session: ", activated.error());
  }
  *session_id = created->session_id;
  *token = created->authentication_token;
  return OkStatus();
}

// Returns copies, so a call in progress keeps its channel alive even if a repair installs another
// one meanwhile. connected_ implies a non-null channel_, as Install and Close change the two under
// one lock.
Result<Session::Active> Session::active() const {
  MutexLock lock(&mu_);
  // A channel that failed a moment ago refuses at once, before its lost
  // handler has marked the client.
  if (!connected_ || !channel_->is_open()) {
    return StatusError(kBadServerNotConnected,
                       lost_cause_ ? StrCat("not connected: ", lost_cause_->message())
                                   : std::string("not connected"));
  }
  return Active{channel_, token_};
}

// Moving channel_ out makes a second call find nothing to close and return OK. CloseSession is
// sent only if the session was still connected, and it must precede closing the channel that
// carries it.
Status Session::Close() {
  std::shared_ptr<SecureChannel> channel;
  std::shared_ptr<SecureChannel> restoring;
  NodeId token;
  bool was_connected;
  {
    MutexLock lock(&mu_);
    channel = std::move(channel_);
    restoring = std::move(restoring_);
    token = token_;
    was_connected = connected_;
    connected_ = false;
    closed_ = true;
  }
  // A repair step waiting on its new channel fails at once.
  if (restoring != nullptr) restoring->Close();
  Status status = OkStatus();
  if (channel != nullptr && was_connected) status = CloseOn(*channel, token);
  if (channel != nullptr) channel->Close();
  // Ends a repair in progress with its current step (it sees closed_), and
  // the timers and work of the session.
  loop_->Stop();
  return status;
}

void Session::OnChannelLost(const SecureChannel* channel, const Error& cause) {
  std::function<void(const Error&)> handler;
  {
    MutexLock lock(&mu_);
    // Clearing connected_ lets only the first report through: if three calls fail on one lost
    // session, one repair is posted. The pointer comparison drops late reports from a channel
    // already replaced.
    if (channel_.get() != channel || !connected_) return;  // an old or closed channel
    connected_ = false;
    lost_cause_ = cause;
    handler = lost_handler_;
  }
  options_.log.Info(StrCat("OPCUA connection lost, reconnecting: ", cause.message()));
  loop_->Post([this] { Repair(); });
  // Called on a copy and without mu_, so the handler may use methods that take the lock, such as
  // connected().
  if (handler) handler(cause);
}

// Other failures, a timeout for example, leave the session as it is. The channel may still be open
// here; it stays in channel_ until Install swaps it out and closes it.
void Session::OnCallFailed(const SecureChannel* channel, const Error& error) {
  const uint32_t code = StatusCodeOf(error);
  if (code != kBadSessionIdInvalid && code != kBadSessionClosed) return;
  OnChannelLost(channel, Error::Wrap("the server dropped the session: ", error));
}

void Session::Repair() {
  if (closed()) return;
  Result<bool> restored = Restore();
  std::function<void(bool)> handler;
  {
    MutexLock lock(&mu_);
    // Close or Abort came during Restore: no handler runs and no further attempt is scheduled.
    if (closed_) return;
    handler = restored_handler_;
  }
  if (!restored.ok()) {
    options_.log.Info(StrCat("OPCUA reconnection failed: ", restored.error().message()));
    // The interval counts from the end of the failed attempt: with the default 5 s, an attempt
    // that starts at 0 s and fails at 10 s is followed by the next at 15 s.
    loop_->At(loop_->clock()->Now() + options_.reconnect_interval, [this] { Repair(); });
    return;
  }
  options_.log.Info(*restored ? "OPCUA reconnected with a new session"
                              : "OPCUA reconnected, session reactivated");
  if (handler) handler(*restored);
}

// Works on copies of the session's ids and context; the members change only in Install, so a
// failed attempt leaves the old session's data for the next one.
Result<bool> Session::Restore() {
  FL_ASSIGN_OR_RETURN(std::shared_ptr<SecureChannel> channel, OpenChannel());
  NodeId session_id, token;
  TokenContext context;
  {
    MutexLock lock(&mu_);
    if (closed_) {
      channel->Close();
      return StatusError(kBadShutdown, "client closed during reconnection");
    }
    restoring_ = channel;
    session_id = session_id_;
    token = token_;
    context = token_context_;
  }
  bool new_session = false;
  // Every activation error leads to a new session on the same channel, not just a lost session. If
  // the channel itself has failed, the creation fails too and Repair tries again later.
  if (!Activate(*channel, token, &context).ok()) {
    // The old session is gone (BadSessionIdInvalid, BadSessionClosed) or
    // refuses the channel: start a new one.
    Status created = CreateAndActivate(*channel, &session_id, &token, &context);
    if (!created.ok()) {
      {
        MutexLock lock(&mu_);
        restoring_.reset();
      }
      channel->Close();
      return created.error();
    }
    new_session = true;
  }
  if (!Install(channel, session_id, token, context)) {
    // Close came while the session was being restored: it is not left open
    // on the server.
    (void)CloseOn(*channel, token);
    channel->Close();
    return StatusError(kBadShutdown, "client closed during reconnection");
  }
  return new_session;
}

// OnChannelLost copies the handler under mu_, so a replacement applies from the next loss and a
// call already under way keeps the former one.
void Session::SetChannelLostHandler(std::function<void(const Error&)> handler) {
  MutexLock lock(&mu_);
  lost_handler_ = std::move(handler);
}

// Repair reads the handler after Restore returns, so one set during a repair already serves that
// repair.
void Session::SetSessionRestoredHandler(std::function<void(bool new_session)> handler) {
  MutexLock lock(&mu_);
  restored_handler_ = std::move(handler);
}

bool Session::connected() const {
  MutexLock lock(&mu_);
  // The order matters: channel_ is null before the first Connect and after Close, and connected_
  // is false then.
  return connected_ && channel_->is_open();
}

// True after Abort as well, and until a later Connect succeeds.
bool Session::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

}  // namespace fl::opcua
