/*
 * Opens a secure channel, creates and activates a session on it, and keeps the two as one pair
 * that callers fetch through active(). Connect publishes a new pair only once activation
 * succeeded, OnChannelLost marks it unusable when the channel fails, and Close ends the session
 * before the channel. One mutex guards this state, and it is released before requests go out or
 * the lost handler runs.
 */
#include "opcua/client/ua_client.h"

#include <openssl/rand.h>

#include <utility>

#include "common/strings.h"
#include "opcua/client/client_identity.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

constexpr size_t kClientNonceSize = 32;

// RAND_bytes reports success with 1 alone; any other result becomes an error, so a buffer still
// holding zeros never goes out as a nonce.
Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Error::WithCode(kBadInternalError, "no random bytes for the client nonce");
  }
  return bytes;
}

// Appends the wall clock in nanoseconds since the epoch to tell sessions apart: prefix "a" at
// exactly one second past the epoch gives "a1000000000".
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

UaClient::UaClient(UaClientOptions options) : options_(std::move(options)) {}

UaClient::~UaClient() { (void)Close(); }

// Can be called again after a loss: until the new session is active the members stay untouched, so
// a failed attempt keeps the earlier state and its lost cause.
Status UaClient::Connect() {
  ChannelOptions channel_options;
  channel_options.endpoint_url = options_.endpoint_url;
  channel_options.connect_timeout = options_.request_timeout;
  channel_options.requested_lifetime_ms = options_.requested_channel_lifetime_ms;
  channel_options.clock = options_.clock;
  FL_ASSIGN_OR_RETURN(std::unique_ptr<SecureChannel> opened, SecureChannel::Open(channel_options));
  std::shared_ptr<SecureChannel> channel = std::move(opened);

  NodeId session_id, token;
  Status status = CreateAndActivate(*channel, &session_id, &token);
  if (!status.ok()) {
    channel->Close();
    return status;
  }
  std::shared_ptr<SecureChannel> old;  // a channel that was lost before
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped before the old channel is closed, so a loss reported late by the old one no longer
    // matches channel_ and is ignored.
    old = std::exchange(channel_, channel);
    session_id_ = session_id;
    token_ = token;
    connected_ = true;
    closed_ = false;
    lost_cause_.reset();
  }
  if (old != nullptr) old->Close();
  // Registered last: a channel that failed meanwhile reports it right here.
  channel->SetLostHandler(
      [this, raw = channel.get()](const Error& cause) { OnChannelLost(raw, cause); });
  return OkStatus();
}

// Writes session_id and token only on success. The first request carries a null token because the
// server hands one out only in its answer.
Status UaClient::CreateAndActivate(SecureChannel& channel, NodeId* session_id, NodeId* token) {
  CreateSessionRequest create;
  create.request_header = NewRequestHeader(NodeId(), NextHandle(), options_.request_timeout);
  create.client_description = options_.client_description;
  create.endpoint_url = options_.endpoint_url;
  create.session_name = SessionName(options_.session_name_prefix);
  FL_ASSIGN_OR_RETURN(create.client_nonce, RandomBytes(kClientNonceSize));
  create.requested_session_timeout = options_.requested_session_timeout_ms;
  create.max_response_message_size = TransportLimits().max_message_size;
  Result<CreateSessionResponse> created =
      CallOn<CreateSessionResponse>(channel, create, options_.request_timeout);
  if (!created.ok()) return Error::Wrap("create session: ", created.error());
  // Activation and the later requests identify the session by this token, so going on without one
  // is pointless.
  if (created->authentication_token.IsNull()) {
    return Error::WithCode(kBadUnknownResponse, "create session: the server sent no authentication token");
  }

  ActivateSessionRequest activate;
  activate.request_header =
      NewRequestHeader(created->authentication_token, NextHandle(), options_.request_timeout);
  activate.locale_ids = options_.locale_ids;
  activate.user_identity_token = options_.user_identity_token;
  Result<ActivateSessionResponse> activated =
      CallOn<ActivateSessionResponse>(channel, activate, options_.request_timeout);
  if (!activated.ok()) {
    // Leave no half-made session behind on the server.
    CloseSessionRequest close;
    // Uses the token from the answer, as token_ is not set until Connect succeeds.
    close.request_header =
        NewRequestHeader(created->authentication_token, NextHandle(), options_.request_timeout);
    close.delete_subscriptions = true;
    (void)CallOn<CloseSessionResponse>(channel, close, options_.request_timeout);
    return Error::Wrap("activate session: ", activated.error());
  }
  *session_id = created->session_id;
  *token = created->authentication_token;
  return OkStatus();
}

// Copies channel and token under one lock, so they belong to the same session. The shared pointer
// keeps the channel object alive for the caller even if Close or a reconnect replaces it
// meanwhile.
Result<UaClient::Active> UaClient::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!connected_) {
    return Error::WithCode(kBadServerNotConnected,
                           lost_cause_ ? StrCat("not connected: ", lost_cause_->message())
                                       : std::string("not connected"));
  }
  return Active{channel_, token_};
}

// Takes the channel out under the lock, so a second call finds null and returns OK. After a loss
// no close request is sent, but the channel is still closed.
Status UaClient::Close() {
  std::shared_ptr<SecureChannel> channel;
  NodeId token;
  bool was_connected;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = std::move(channel_);
    token = token_;
    was_connected = connected_;
    connected_ = false;
    closed_ = true;
  }
  if (channel == nullptr) return OkStatus();
  Status status = OkStatus();
  if (was_connected) {
    CloseSessionRequest close;
    close.request_header = NewRequestHeader(token, NextHandle(), options_.request_timeout);
    close.delete_subscriptions = true;
    // A failure here is kept for the return value and does not stop the channel from being closed.
    status = CallOn<CloseSessionResponse>(*channel, close, options_.request_timeout).status();
  }
  channel->Close();
  return status;
}

// The pointer serves only for comparison. Clearing connected_ lets just the first report of a loss
// through, and the handler is copied and called without the lock so that it may call back into the
// client.
void UaClient::OnChannelLost(const SecureChannel* channel, const Error& cause) {
  std::function<void(const Error&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (channel_.get() != channel || !connected_) return;  // an old or closed channel
    connected_ = false;
    lost_cause_ = cause;
    handler = lost_handler_;
  }
  if (handler) handler(cause);
}

void UaClient::SetChannelLostHandler(std::function<void(const Error&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  lost_handler_ = std::move(handler);
}

bool UaClient::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

// Tells a deliberate Close from a lost connection: both leave connected() false, but a loss does
// not set this.
bool UaClient::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Keeps the last session's id after a loss or Close, since neither resets it.
NodeId UaClient::session_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_id_;
}

}  // namespace fl::opcua
