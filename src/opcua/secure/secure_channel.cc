#include "opcua/secure/secure_channel.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "common/mutex.h"
#include "common/secret_text.h"
#include "common/strings.h"
#include "opcua/encoding/headers.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/secure_chunk.h"
#include "opcua/transport/chunk_assembler.h"
#include "opcua/transport/connection.h"
#include "opcua/transport/endpoint_url.h"
#include "opcua/transport/tcp_stream.h"

namespace fl::opcua {

namespace {

// The late answer that still counts (on top of a request's own timeout).
constexpr std::chrono::milliseconds kTimeoutGrace{250};
// Longer timeouts are cut to this (and the deadlines stay far from overflow).
constexpr std::chrono::milliseconds kMaxTimeout = std::chrono::hours(24);
// How long Close waits to get CloseSecureChannel onto the wire.
constexpr std::chrono::milliseconds kCloseWriteTimeout{1000};
// Token renewal at 75 % of the revised lifetime, which is taken to be at
// least this long so that a server answering 0 or 1 ms cannot make us spin.
constexpr uint32_t kMinLifetimeMs = 1000;
// The OpenSecureChannel Renew request waits this long for its answer.
constexpr std::chrono::milliseconds kRenewTimeout{10000};

using Done = std::function<void(Result<std::string>)>;

// Unseals `chunk` with the first of `keys` it verifies under; the error of
// the first key when none fits.
Status UnsealWithAny(const std::vector<std::shared_ptr<const ChunkProtection>>& keys,
                     std::string* chunk, size_t header_size) {
  if (keys.size() == 1) return keys.front()->Unseal(chunk, header_size);
  const std::string sealed = *chunk;
  Status first = OkStatus();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) *chunk = sealed;
    Status unsealed = keys[i]->Unseal(chunk, header_size);
    if (unsealed.ok()) return unsealed;
    if (i == 0) first = unsealed;
  }
  return first;
}

// Decodes the body of an OpenSecureChannel response: the response, or the
// ServiceFault's (or a bad service result's) error.
Result<OpenSecureChannelResponse> DecodeOpenResponse(std::string_view body) {
  BinaryReader r(body);
  FL_ASSIGN_OR_RETURN(uint32_t type, ReadTypeId(r));
  if (type == encoding_id::kServiceFault) {
    ServiceFault fault;
    FL_RETURN_IF_ERROR(Decode(r, &fault));
    return Error::Wrap(
        "OpenSecureChannel refused: ",
        StatusError(fault.response_header.service_result != 0 ? fault.response_header.service_result
                                                              : kBad));
  }
  if (type != encoding_id::kOpenSecureChannelResponse) {
    return ErrorWithCode(kBadUnknownResponse,
                         StrCat("unexpected answer type ", type, " to OpenSecureChannel"));
  }
  // The header first: a refusal need not carry the rest.
  OpenSecureChannelResponse resp;
  FL_RETURN_IF_ERROR(Decode(r, &resp.response_header));
  if (!IsGood(resp.response_header.service_result)) {
    return Error::Wrap("OpenSecureChannel refused: ",
                       StatusError(resp.response_header.service_result));
  }
  FL_RETURN_IF_ERROR(Decode(r, &resp.server_protocol_version));
  FL_RETURN_IF_ERROR(Decode(r, &resp.security_token));
  FL_RETURN_IF_ERROR(Decode(r, &resp.server_nonce));
  return resp;
}

}  // namespace

// Shared by the SecureChannel, the loop's callbacks and the threads in Call,
// so that it outlives them even when the channel is closed or destroyed from
// one of them.
class SecureChannel::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(const ChannelOptions& options, std::unique_ptr<Connection> conn, int fd)
      : options_(options),
        loop_(options.loop),
        clock_(loop_->clock()),
        policy_(options.policy ? options.policy : NoneSecurityPolicy()),
        conn_(std::move(conn)),
        fd_(fd),
        limits_(conn_->limits()),
        assembler_(limits_.max_response_size, limits_.max_response_chunks) {}

  ~Impl() { Close(); }

  // The Issue exchange, synchronous, before the loop watches the socket.
  Status Handshake(Deadline deadline);
  Status Start();

  // Sends a request; with `awaited` the caller times it out itself (Call),
  // otherwise the loop's timer does. Returns its request id, 0 when it failed
  // before it was registered.
  uint32_t SendRequest(std::string body, std::chrono::milliseconds timeout, Done done, bool awaited,
                       Secrecy secrecy = Secrecy::kNone) LOCKS_EXCLUDED(mu_);
  Result<std::string> Call(std::string body, std::chrono::milliseconds timeout, Secrecy secrecy)
      LOCKS_EXCLUDED(mu_);
  void SetLostHandler(std::function<void(const Error&)> handler) LOCKS_EXCLUDED(mu_);
  void Close() LOCKS_EXCLUDED(mu_);
  bool is_open() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return open_;
  }
  uint32_t max_request_size() const LOCKS_EXCLUDED(mu_);
  uint32_t channel_id() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return channel_id_;
  }
  uint32_t token_id() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return send_token_.id;
  }

 private:
  // A security token and the keys it stands for.
  struct Token {
    uint32_t id = 0;
    SymmetricKeys keys;
    // Until when chunks under this token are accepted: its lifetime and a
    // quarter more, for messages the server sent before it switched to the next
    // token (OPC 10000-6 §6.7.4).
    Clock::TimePoint accepted_until = Clock::TimePoint::max();
  };

  struct Pending {
    Clock::TimePoint deadline;
    Done done;
    bool renew = false;        // the OpenSecureChannel Renew exchange
    std::string client_nonce;  // its nonce
    uint32_t token_id = 0;     // the token the request went out under
    bool awaited = false;      // a thread in Call times it out
  };

  // Sends one message as chunks of `type` (kOpen with the asymmetric
  // protection, kMessage/kClose with the current token). After an error,
  // *connection_broken tells whether bytes may have gone out, which leaves
  // the connection unusable; a refusal before the first byte does not.
  Status WriteMessage(MessageType type, uint32_t request_id, std::string_view body,
                      Deadline deadline, bool* connection_broken, Secrecy secrecy = Secrecy::kNone)
      LOCKS_EXCLUDED(mu_, gate_mu_);
  std::string EncodeOpenRequest(SecurityTokenRequestType type, const std::string& nonce);

  // Reads and handles every whole frame there is (the loop's on_readable).
  void OnReadable();
  Status HandleFrame(Frame frame);
  Status HandleOpenResponse(const SequenceHeader& seq, std::string_view body);
  Status CheckSequence(uint32_t n);
  void Complete(uint32_t request_id, Result<std::string> outcome) LOCKS_EXCLUDED(mu_);

  // The id of the next request we send, never 0 (wraps after UINT32_MAX).
  uint32_t NextRequestId() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    uint32_t id = next_request_id_;
    next_request_id_ = next_request_id_ == UINT32_MAX ? 1 : next_request_id_ + 1;
    return id;
  }

  // Keeps one loop timer at the earliest of the renewal and the deadlines of
  // the requests nobody awaits.
  void ArmTimer() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void OnTimer() LOCKS_EXCLUDED(mu_);
  void StartRenewal() LOCKS_EXCLUDED(mu_);
  Status InstallToken(const OpenSecureChannelResponse& resp, const std::string& client_nonce)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether chunks under the earlier token `t` are still taken at `now`.
  bool StillAccepted(const Token& t, Clock::TimePoint now) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (now < t.accepted_until) return true;
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& p) { return p.second.token_id == t.id; });
  }

  // Ends the channel after an unexpected failure: fails every pending
  // request and calls the lost handler once.
  void Fail(const Error& cause) LOCKS_EXCLUDED(mu_);
  // Takes the channel off the loop.
  void LeaveLoop();

  const ChannelOptions options_;
  EventLoop* const loop_;  // not owned; outlives the channel
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SecurityPolicy> policy_;
  const std::unique_ptr<Connection> conn_;
  const int fd_;  // the connection's socket, which the loop watches
  const NegotiatedLimits limits_;

  // A gate that lets one writer at a time send, so that chunks go out in
  // sequence number order and the chunks of one message stay together.
  // Writers wait for it only until their deadline, so that a stalled write
  // cannot hold up Close or requests beyond their own time. The gate is
  // taken before mu_, never while mu_ is held.
  Mutex gate_mu_;
  CondVar gate_cv_;
  bool sending_ GUARDED_BY(gate_mu_) = false;
  uint32_t next_sequence_ = 1;  // used by the writer that holds the gate

  mutable Mutex mu_;  // taken before the loop's own lock, never after it
  bool open_ GUARDED_BY(mu_) = false;
  uint32_t channel_id_ GUARDED_BY(mu_) = 0;
  Token send_token_ GUARDED_BY(mu_);  // used for everything we send
  // Earlier tokens of the channel, still accepted until their accepted_until,
  // and after that while a request sent under them waits for its answer
  // (servers may secure an answer with the token of its request, and hold a
  // Publish far longer than a token lives).
  std::vector<Token> previous_tokens_ GUARDED_BY(mu_);
  std::map<uint32_t, Pending> pending_ GUARDED_BY(mu_);
  uint32_t next_request_id_ GUARDED_BY(mu_) = 1;
  Clock::TimePoint renew_at_ GUARDED_BY(mu_) = Clock::TimePoint::max();
  bool renewing_ GUARDED_BY(mu_) = false;
  EventLoop::TimerId timer_ GUARDED_BY(mu_) = 0;  // the armed loop timer, 0: none
  Clock::TimePoint timer_at_ GUARDED_BY(mu_) = Clock::TimePoint::max();
  std::function<void(const Error&)> lost_handler_ GUARDED_BY(mu_);
  // Set once the channel failed unexpectedly.
  std::optional<Error> lost_cause_ GUARDED_BY(mu_);

  // Owned by the thread that reads the socket (the loop's reader role; and
  // by Handshake before the loop watches it).
  ChunkAssembler assembler_;
  std::optional<uint32_t> last_received_sequence_;
};

// --- opening ---

std::string SecureChannel::Impl::EncodeOpenRequest(SecurityTokenRequestType type,
                                                   const std::string& nonce) {
  OpenSecureChannelRequest req;
  req.request_header.timestamp = DateTime::Now();
  req.request_header.timeout_hint = static_cast<uint32_t>(options_.connect_timeout.count());
  req.request_type = type;
  req.security_mode = policy_->mode();
  req.client_nonce = nonce;
  req.requested_lifetime = options_.requested_lifetime_ms;
  BinaryWriter w;
  WriteTypeId(w, encoding_id::kOpenSecureChannelRequest);
  Encode(w, req);
  return w.Release();
}

Status SecureChannel::Impl::Handshake(Deadline deadline) {
  FL_ASSIGN_OR_RETURN(std::string nonce, policy_->NewNonce());
  std::string body = EncodeOpenRequest(SecurityTokenRequestType::kIssue, nonce);
  uint32_t request_id = 0;
  {
    MutexLock lock(&mu_);
    request_id = NextRequestId();
  }
  bool broken = false;
  FL_RETURN_IF_ERROR(WriteMessage(MessageType::kOpen, request_id, body, deadline, &broken));

  FL_ASSIGN_OR_RETURN(Frame frame, conn_->ReadFrame(deadline));
  if (frame.header.type == MessageType::kError) {
    FL_ASSIGN_OR_RETURN(ErrorMessage err,
                        DecodeErrorMessage(std::string_view(frame.bytes).substr(kFrameHeaderSize)));
    return ErrorFromErrorMessage(err);
  }
  if (frame.header.type != MessageType::kOpen || frame.header.chunk_type != ChunkType::kFinal) {
    return StatusError(kBadTcpMessageTypeInvalid,
                       StrCat("expected one OPN chunk, got ", MessageTypeName(frame.header.type),
                              " '", static_cast<char>(frame.header.chunk_type), "'"));
  }
  size_t header_size = 0;
  FL_ASSIGN_OR_RETURN(ChunkHeaders h, DecodeChunkHeaders(frame.bytes, &header_size));
  FL_RETURN_IF_ERROR(policy_->CheckServerHeader(
      h.asymmetric.policy_uri, h.asymmetric.sender_certificate, h.asymmetric.receiver_thumbprint));
  FL_RETURN_IF_ERROR(policy_->asymmetric_receive().Unseal(&frame.bytes, header_size));
  std::string_view resp_body;
  FL_ASSIGN_OR_RETURN(SequenceHeader seq,
                      DecodeSequenceHeader(frame.bytes, header_size, &resp_body));
  if (seq.request_id != request_id) {
    return StatusError(kBadUnknownResponse, StrCat("OPN answer for request id ", seq.request_id,
                                                   ", expected ", request_id));
  }
  last_received_sequence_ = seq.sequence_number;
  FL_ASSIGN_OR_RETURN(OpenSecureChannelResponse resp, DecodeOpenResponse(resp_body));
  if (resp.security_token.channel_id == 0) {
    return StatusError(kBadSecureChannelIdInvalid, "server assigned secure channel id 0");
  }
  MutexLock lock(&mu_);
  channel_id_ = resp.security_token.channel_id;
  FL_RETURN_IF_ERROR(InstallToken(resp, nonce));
  open_ = true;
  return OkStatus();
}

// Called with mu_ held.
Status SecureChannel::Impl::InstallToken(const OpenSecureChannelResponse& resp,
                                         const std::string& client_nonce) {
  if (resp.security_token.channel_id != channel_id_) {
    return StatusError(kBadSecureChannelIdInvalid,
                       StrCat("token for secure channel ", resp.security_token.channel_id,
                              ", ours is ", channel_id_));
  }
  FL_ASSIGN_OR_RETURN(SymmetricKeys keys, policy_->DeriveKeys(client_nonce, resp.server_nonce));
  uint32_t lifetime = resp.security_token.revised_lifetime;
  if (lifetime == 0) lifetime = options_.requested_lifetime_ms;
  lifetime = std::max(lifetime, kMinLifetimeMs);
  Clock::TimePoint now = clock_->Now();
  std::erase_if(previous_tokens_, [&](const Token& t) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !StillAccepted(t, now);
  });
  if (send_token_.keys.send) previous_tokens_.push_back(send_token_);
  send_token_ = Token{resp.security_token.token_id, std::move(keys),
                      now + std::chrono::milliseconds(lifetime * 5ull / 4)};
  renew_at_ = now + std::chrono::milliseconds(lifetime * 3ull / 4);
  renewing_ = false;
  ArmTimer();
  return OkStatus();
}

Status SecureChannel::Impl::Start() {
  std::weak_ptr<Impl> weak = weak_from_this();
  loop_->Watch(fd_, [weak] {
    if (std::shared_ptr<Impl> self = weak.lock()) self->OnReadable();
  });
  MutexLock lock(&mu_);
  ArmTimer();
  return OkStatus();
}

// --- sending ---

uint32_t SecureChannel::Impl::max_request_size() const {
  MutexLock lock(&mu_);
  size_t header_size = EncodeChunkHeaders(ChunkHeaders{{MessageType::kMessage}}).size();
  uint64_t per_chunk = send_token_.keys.send ? send_token_.keys.send->MaxBodySize(
                                                   limits_.send_chunk_size, header_size)
                                             : 0;
  uint64_t max = UINT32_MAX;
  if (limits_.max_request_chunks != 0)
    max = std::min<uint64_t>(max, per_chunk * limits_.max_request_chunks);
  if (limits_.max_request_size != 0) max = std::min<uint64_t>(max, limits_.max_request_size);
  return static_cast<uint32_t>(max);
}

Status SecureChannel::Impl::WriteMessage(MessageType type, uint32_t request_id,
                                         std::string_view body, Deadline deadline,
                                         bool* connection_broken, Secrecy secrecy) {
  {
    MutexLock gate(&gate_mu_);
    if (!gate_cv_.WaitUntil(&gate_mu_, deadline,
                            [this]() EXCLUSIVE_LOCKS_REQUIRED(gate_mu_) { return !sending_; })) {
      return StatusError(kBadTimeout, "timed out waiting to send");
    }
    sending_ = true;
  }
  struct Release {
    Impl* impl;
    ~Release() {
      {
        MutexLock gate(&impl->gate_mu_);
        impl->sending_ = false;
      }
      impl->gate_cv_.Signal();
    }
  } release{this};
  ChunkHeaders h;
  h.frame.type = type;
  std::shared_ptr<const ChunkProtection> keep;
  const ChunkProtection* protection = &policy_->asymmetric_send();
  {
    MutexLock lock(&mu_);
    h.channel_id = channel_id_;
    if (type == MessageType::kOpen) {
      h.asymmetric = {std::string(policy_->uri()), policy_->sender_certificate(),
                      policy_->receiver_thumbprint()};
    } else {
      h.token_id = send_token_.id;
      keep = send_token_.keys.send;
      if (auto p = pending_.find(request_id); p != pending_.end()) p->second.token_id = h.token_id;
      protection = keep.get();
    }
  }
  size_t header_size = EncodeChunkHeaders(h).size();
  size_t max_part = protection->MaxBodySize(limits_.send_chunk_size, header_size);
  if (max_part == 0) return StatusError(kBadTcpMessageTooLarge, "no room for a body in a chunk");
  FL_ASSIGN_OR_RETURN(
      std::vector<std::string_view> parts,
      SplitIntoChunks(body, max_part, limits_.max_request_size, limits_.max_request_chunks));
  *connection_broken = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    h.frame.chunk_type = i + 1 == parts.size() ? ChunkType::kFinal : ChunkType::kIntermediate;
    SequenceHeader seq{next_sequence_, request_id};
    next_sequence_ = NextSequenceNumber(next_sequence_);
    FL_ASSIGN_OR_RETURN(std::string chunk, EncodeChunk(h, seq, parts[i], *protection));
    Status written = conn_->WriteFrame(chunk, deadline);
    if (secrecy == Secrecy::kWipeAfterSending) WipeText(&chunk);
    FL_RETURN_IF_ERROR(written);
  }
  *connection_broken = false;
  return OkStatus();
}

uint32_t SecureChannel::Impl::SendRequest(std::string body, std::chrono::milliseconds timeout,
                                          Done done, bool awaited, Secrecy secrecy) {
  timeout = std::clamp(timeout, std::chrono::milliseconds(0), kMaxTimeout);
  uint32_t request_id = 0;
  std::optional<Error> refused;
  {
    MutexLock lock(&mu_);
    if (!open_) {
      refused = lost_cause_ ? StatusError(kBadSecureChannelClosed,
                                          StrCat("secure channel lost: ", lost_cause_->message()))
                            : StatusError(kBadSecureChannelClosed, "secure channel closed");
    } else {
      request_id = NextRequestId();
      Pending p;
      p.deadline = clock_->Now() + timeout + kTimeoutGrace;
      p.done = std::move(done);
      p.awaited = awaited;
      pending_[request_id] = std::move(p);
      // The loop wakes only when this deadline comes before the armed one.
      if (!awaited) ArmTimer();
    }
  }
  if (refused) {
    if (secrecy == Secrecy::kWipeAfterSending) WipeText(&body);
    done(*refused);  // outside mu_: done may call back into the channel
    return 0;
  }
  // Writing gives up at the same moment the request times out.
  Deadline io_deadline = DeadlineAfter(timeout + kTimeoutGrace);
  bool broken = false;
  Status s = WriteMessage(MessageType::kMessage, request_id, body, io_deadline, &broken, secrecy);
  if (secrecy == Secrecy::kWipeAfterSending) WipeText(&body);
  if (s.ok()) return request_id;
  if (broken) {
    Fail(s.error());  // fails this request with the others
  } else {
    Complete(request_id, s.error());
  }
  return request_id;
}

Result<std::string> SecureChannel::Impl::Call(std::string body, std::chrono::milliseconds timeout,
                                              Secrecy secrecy) {
  struct Outcome {
    std::atomic<bool> done{false};
    Result<std::string> result = std::string();
  };
  auto outcome = std::make_shared<Outcome>();
  auto is_done = [outcome] { return outcome->done.load(std::memory_order_acquire); };
  EventLoop* loop = loop_;
  const Clock::TimePoint deadline = clock_->Now() +
                                    std::clamp(timeout, std::chrono::milliseconds(0), kMaxTimeout) +
                                    kTimeoutGrace;
  uint32_t id = SendRequest(
      std::move(body), timeout,
      [outcome, loop](Result<std::string> r) {
        outcome->result = std::move(r);
        outcome->done.store(true, std::memory_order_release);
        loop->Notify();
      },
      true, secrecy);
  if (!loop->Await(is_done, deadline)) {
    Complete(id, StatusError(kBadTimeout));
    // Another thread may have taken the answer just before: it is handing it
    // over now.
    loop->Await(is_done, Clock::TimePoint::max());
  }
  return std::move(outcome->result);
}

// Runs the completion of a pending request once, outside mu_.
void SecureChannel::Impl::Complete(uint32_t request_id, Result<std::string> outcome) {
  Done done;
  {
    MutexLock lock(&mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;  // timed out or failed already
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  if (done) done(std::move(outcome));
}

// --- receiving ---

void SecureChannel::Impl::OnReadable() {
  Result<std::vector<Frame>> frames = conn_->ReadAvailableFrames();
  if (!frames.ok()) {
    Fail(frames.error());
    return;
  }
  for (Frame& frame : *frames) {
    Status s = HandleFrame(std::move(frame));
    if (!s.ok()) {
      Fail(s.error());
      return;
    }
  }
}

Status SecureChannel::Impl::CheckSequence(uint32_t n) {
  if (last_received_sequence_ && !IsNextSequenceNumber(*last_received_sequence_, n)) {
    return StatusError(kBadSequenceNumberInvalid,
                       StrCat("sequence number ", n, " after ", *last_received_sequence_));
  }
  last_received_sequence_ = n;
  return OkStatus();
}

Status SecureChannel::Impl::HandleFrame(Frame frame) {
  switch (frame.header.type) {
    case MessageType::kError: {
      FL_ASSIGN_OR_RETURN(
          ErrorMessage err,
          DecodeErrorMessage(std::string_view(frame.bytes).substr(kFrameHeaderSize)));
      return ErrorFromErrorMessage(err);
    }
    case MessageType::kOpen:
    case MessageType::kMessage:
      break;
    case MessageType::kClose:
      return StatusError(kBadSecureChannelClosed, "the server closed the secure channel");
    default:
      return StatusError(kBadTcpMessageTypeInvalid,
                         StrCat("unexpected ", MessageTypeName(frame.header.type), " message"));
  }

  size_t header_size = 0;
  FL_ASSIGN_OR_RETURN(ChunkHeaders h, DecodeChunkHeaders(frame.bytes, &header_size));
  // The keys a MSG chunk may be secured with: its own token's first, then
  // the channel's other live tokens. Servers have been seen to secure chunks
  // with the keys of the token they have just renewed to while still naming
  // the earlier one; such a chunk verifies under a key of this channel all
  // the same.
  std::vector<std::shared_ptr<const ChunkProtection>> keys;
  {
    MutexLock lock(&mu_);
    if (h.channel_id != channel_id_) {
      return StatusError(
          kBadSecureChannelIdInvalid,
          StrCat("chunk for secure channel ", h.channel_id, ", ours is ", channel_id_));
    }
    if (h.frame.type == MessageType::kMessage) {
      const Clock::TimePoint now = clock_->Now();
      auto add = [&](const Token& t, bool named) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        bool live = &t == &send_token_ || StillAccepted(t, now);
        if ((t.id == h.token_id) == named && live && t.keys.receive) keys.push_back(t.keys.receive);
      };
      add(send_token_, true);
      for (const Token& t : previous_tokens_) add(t, true);
      if (keys.empty()) {
        return StatusError(kBadSecureChannelTokenUnknown,
                           StrCat("chunk with unknown token id ", h.token_id));
      }
      add(send_token_, false);
      for (const Token& t : previous_tokens_) add(t, false);
    }
  }
  if (h.frame.type == MessageType::kOpen) {
    FL_RETURN_IF_ERROR(policy_->CheckServerHeader(h.asymmetric.policy_uri,
                                                  h.asymmetric.sender_certificate,
                                                  h.asymmetric.receiver_thumbprint));
    FL_RETURN_IF_ERROR(policy_->asymmetric_receive().Unseal(&frame.bytes, header_size));
  } else {
    FL_RETURN_IF_ERROR(UnsealWithAny(keys, &frame.bytes, header_size));
  }
  std::string_view body;
  FL_ASSIGN_OR_RETURN(SequenceHeader seq, DecodeSequenceHeader(frame.bytes, header_size, &body));
  FL_RETURN_IF_ERROR(CheckSequence(seq.sequence_number));

  if (h.frame.type == MessageType::kOpen) {
    if (h.frame.chunk_type != ChunkType::kFinal) {
      return StatusError(kBadTcpMessageTypeInvalid, "OPN answer in more than one chunk");
    }
    return HandleOpenResponse(seq, body);
  }
  bool wanted = false;
  std::vector<uint32_t> stale;
  {
    // Chunks for requests nobody waits for (timed out) are dropped, and so
    // are their unfinished messages: the assembler holds only what pending
    // requests will use.
    MutexLock lock(&mu_);
    wanted = pending_.count(seq.request_id) != 0;
    for (uint32_t id : assembler_.unfinished()) {
      if (pending_.count(id) == 0) stale.push_back(id);
    }
  }
  for (uint32_t id : stale) assembler_.Discard(id);
  if (!wanted) return OkStatus();
  std::optional<AssembledMessage> msg = assembler_.Add(seq.request_id, h.frame.chunk_type, body);
  if (msg) Complete(msg->request_id, std::move(msg->body));
  return OkStatus();
}

Status SecureChannel::Impl::HandleOpenResponse(const SequenceHeader& seq, std::string_view body) {
  std::string nonce;
  {
    MutexLock lock(&mu_);
    auto it = pending_.find(seq.request_id);
    if (it == pending_.end()) return OkStatus();  // a renewal that timed out
    if (!it->second.renew) {
      return StatusError(kBadUnknownResponse, "OPN answer to a service request");
    }
    nonce = it->second.client_nonce;
  }
  Result<OpenSecureChannelResponse> resp = DecodeOpenResponse(body);
  if (!resp.ok()) return Error::Wrap("renewing the security token: ", resp.error());
  {
    MutexLock lock(&mu_);
    FL_RETURN_IF_ERROR(InstallToken(*resp, nonce));
  }
  Complete(seq.request_id, std::string());
  return OkStatus();
}

// --- timers ---

void SecureChannel::Impl::ArmTimer() {
  Clock::TimePoint next = Clock::TimePoint::max();
  if (open_) {
    if (!renewing_) next = renew_at_;
    for (const auto& [id, p] : pending_) {
      if (!p.awaited) next = std::min(next, p.deadline);
    }
  }
  if (next == timer_at_) return;
  if (timer_ != 0) loop_->Cancel(timer_);
  timer_ = 0;
  timer_at_ = next;
  if (next == Clock::TimePoint::max()) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  timer_ = loop_->At(next, [weak] {
    if (std::shared_ptr<Impl> self = weak.lock()) self->OnTimer();
  });
}

void SecureChannel::Impl::OnTimer() {
  std::vector<Done> expired;
  bool renew = false;
  {
    MutexLock lock(&mu_);
    timer_ = 0;
    timer_at_ = Clock::TimePoint::max();
    if (!open_) return;
    const Clock::TimePoint now = clock_->Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!it->second.awaited && it->second.deadline <= now) {
        if (it->second.renew) renewing_ = false;
        expired.push_back(std::move(it->second.done));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    renew = !renewing_ && renew_at_ <= now;
    if (renew) renewing_ = true;
    ArmTimer();
  }
  for (Done& done : expired) {
    if (done) done(StatusError(kBadTimeout));
  }
  if (renew) StartRenewal();
}

void SecureChannel::Impl::StartRenewal() {
  Result<std::string> nonce = policy_->NewNonce();
  if (!nonce.ok()) {
    Fail(Error::Wrap("renewing the security token: ", nonce.error()));
    return;
  }
  std::string body = EncodeOpenRequest(SecurityTokenRequestType::kRenew, *nonce);
  uint32_t request_id = 0;
  {
    MutexLock lock(&mu_);
    if (!open_) return;
    request_id = NextRequestId();
    // A renewal without an answer ends the channel; see the done below.
    pending_[request_id] =
        Pending{clock_->Now() + kRenewTimeout,
                [this](Result<std::string> r) {
                  if (!r.ok()) Fail(Error::Wrap("renewing the security token: ", r.error()));
                },
                true, *nonce};
    ArmTimer();
  }
  bool broken = false;
  Status s =
      WriteMessage(MessageType::kOpen, request_id, body, DeadlineAfter(kRenewTimeout), &broken);
  if (!s.ok()) Fail(Error::Wrap("renewing the security token: ", s.error()));
}

// --- ending ---

void SecureChannel::Impl::Fail(const Error& cause) {
  std::map<uint32_t, Pending> pending;
  std::function<void(const Error&)> handler;
  {
    MutexLock lock(&mu_);
    if (!open_) return;  // closed by Close, or failed already
    open_ = false;
    lost_cause_ = cause;
    pending.swap(pending_);
    handler = lost_handler_;
    ArmTimer();
  }
  conn_->Shutdown();
  LeaveLoop();
  uint32_t code =
      StatusCodeOf(cause) == kBadConnectionClosed ? kBadConnectionClosed : kBadSecureChannelClosed;
  Error failed = StatusError(code, StrCat("secure channel lost: ", cause.message()));
  for (auto& [id, p] : pending) {
    if (p.done && !p.renew) p.done(failed);
  }
  if (handler) handler(cause);
}

void SecureChannel::Impl::SetLostHandler(std::function<void(const Error&)> handler) {
  std::optional<Error> already;
  {
    MutexLock lock(&mu_);
    lost_handler_ = handler;
    already = lost_cause_;
  }
  if (already && handler) handler(*already);
}

void SecureChannel::Impl::Close() {
  std::map<uint32_t, Pending> pending;
  bool was_open = false;
  {
    MutexLock lock(&mu_);
    was_open = open_;
    open_ = false;
    pending.swap(pending_);
    ArmTimer();
  }
  if (was_open) {
    // OPC 10000-6 §6.7.7: CloseSecureChannel has no answer; the connection
    // is closed right after it.
    CloseSecureChannelRequest req;
    req.request_header.timestamp = DateTime::Now();
    BinaryWriter w;
    WriteTypeId(w, encoding_id::kCloseSecureChannelRequest);
    Encode(w, req);
    uint32_t request_id = 0;
    {
      MutexLock lock(&mu_);
      request_id = NextRequestId();
    }
    bool broken = false;
    (void)WriteMessage(MessageType::kClose, request_id, w.data(), DeadlineAfter(kCloseWriteTimeout),
                       &broken);
  }
  conn_->Shutdown();
  LeaveLoop();
  Error closed = StatusError(kBadSecureChannelClosed, "secure channel closed");
  for (auto& [id, p] : pending) {
    if (p.done && !p.renew) p.done(closed);
  }
}

void SecureChannel::Impl::LeaveLoop() { loop_->Unwatch(fd_); }

// --- SecureChannel ---

Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(const ChannelOptions& options) {
  if (options.loop == nullptr) return Error("internal error: a secure channel without a loop");
  Deadline deadline = DeadlineAfter(options.connect_timeout);
  FL_ASSIGN_OR_RETURN(EndpointUrl url, ParseEndpointUrl(options.endpoint_url));
  FL_ASSIGN_OR_RETURN(std::unique_ptr<TcpStream> stream,
                      TcpStream::Connect(url.host, url.port, deadline));
  const int fd = stream->fd();
  FL_ASSIGN_OR_RETURN(
      std::unique_ptr<Connection> conn,
      Connection::Open(std::move(stream), options.endpoint_url, options.limits, deadline));
  auto impl = std::make_shared<Impl>(options, std::move(conn), fd);
  Status s = impl->Handshake(deadline);
  if (!s.ok()) return Error::Wrap("opening the secure channel: ", s.error());
  FL_RETURN_IF_ERROR(impl->Start());
  return std::unique_ptr<SecureChannel>(new SecureChannel(std::move(impl)));
}

SecureChannel::SecureChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecureChannel::~SecureChannel() { impl_->Close(); }

// Each call holds its own reference to the state: a completion on another
// thread may drop the last SecureChannel while the caller is still on its way
// out of SendRequest.
void SecureChannel::SendRequest(std::string body, std::chrono::milliseconds timeout,
                                std::function<void(Result<std::string>)> done) {
  std::shared_ptr<Impl> impl = impl_;
  impl->SendRequest(std::move(body), timeout, std::move(done), false);
}

Result<std::string> SecureChannel::Call(std::string body, std::chrono::milliseconds timeout,
                                        Secrecy secrecy) {
  std::shared_ptr<Impl> impl = impl_;
  return impl->Call(std::move(body), timeout, secrecy);
}

void SecureChannel::SetLostHandler(std::function<void(const Error&)> handler) {
  impl_->SetLostHandler(std::move(handler));
}
void SecureChannel::Close() {
  std::shared_ptr<Impl> impl = impl_;
  impl->Close();
}
bool SecureChannel::is_open() const { return impl_->is_open(); }
uint32_t SecureChannel::max_request_size() const { return impl_->max_request_size(); }
uint32_t SecureChannel::channel_id() const { return impl_->channel_id(); }
uint32_t SecureChannel::token_id() const { return impl_->token_id(); }

}  // namespace fl::opcua
