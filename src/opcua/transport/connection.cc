/*
 * Runs the opening Hello/Acknowledge exchange on a byte stream and afterwards moves whole frames
 * over it. Received bytes sit in `buffer_` between `begin_` and `end_`: Fill appends at the end,
 * TakeFrame cuts complete frames from the front. ReadFrame alternates the two until a frame is
 * ready, whereas ReadAvailableFrames does at most one read without waiting. Frame sizes are
 * checked against `limits_`, which holds provisional values until the server's answer has been
 * negotiated.
 */
#include "opcua/transport/connection.h"

#include <cstring>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Result<std::unique_ptr<Connection>> Connection::Open(std::unique_ptr<ByteStream> stream,
                                                     const std::string& endpoint_url,
                                                     const TransportLimits& limits,
                                                     Deadline deadline) {
  if (endpoint_url.size() >= kMaxEndpointUrlLength) {
    return ErrorWithCode(kBadTcpEndpointUrlInvalid, "endpoint URL too long");
  }
  // Checked before anything is sent, so unusable local settings fail without involving the server.
  if (limits.receive_buffer_size < kMinBufferSize || limits.send_buffer_size < kMinBufferSize) {
    return ErrorWithCode(kBadInvalidState, "transport buffer sizes below 8192 bytes");
  }
  Hello hello;
  hello.receive_buffer_size = limits.receive_buffer_size;
  hello.send_buffer_size = limits.send_buffer_size;
  hello.max_message_size = limits.max_message_size;
  hello.max_chunk_count = limits.max_chunk_count;
  hello.endpoint_url = endpoint_url;
  // Until ACK arrives the frame limit is what we announced.
  NegotiatedLimits initial;
  initial.receive_chunk_size = limits.receive_buffer_size;
  initial.send_chunk_size = kMinBufferSize;
  std::unique_ptr<Connection> c(new Connection(std::move(stream), initial));
  // Hello goes straight to the stream rather than through WriteFrame, whose size limit is not
  // negotiated yet.
  FL_RETURN_IF_ERROR(c->stream_->Write(EncodeHello(hello), deadline));

  Result<Frame> frame = c->ReadFrame(deadline);
  if (!frame.ok()) return Error::Wrap("waiting for ACK: ", frame.error());
  std::string_view body = std::string_view(frame->bytes).substr(kFrameHeaderSize);
  switch (frame->header.type) {
    case MessageType::kAcknowledge: {
      FL_ASSIGN_OR_RETURN(Acknowledge ack, DecodeAcknowledge(body));
      // The provisional limits are replaced before the connection is handed out, so callers only
      // ever get one with negotiated sizes. If either step fails, `c` is destroyed on return.
      FL_ASSIGN_OR_RETURN(c->limits_, Negotiate(limits, ack));
      return c;
    }
    case MessageType::kError: {
      FL_ASSIGN_OR_RETURN(ErrorMessage err, DecodeErrorMessage(body));
      return ErrorFromErrorMessage(err);
    }
    default:
      return ErrorWithCode(kBadTcpMessageTypeInvalid,
                           StrCat("expected ACK, got ", MessageTypeName(frame->header.type)));
  }
}

// An empty optional means more bytes are needed, not a failure. Errors consume nothing, so another
// call would meet the same header again.
Result<std::optional<Frame>> Connection::TakeFrame() {
  std::string_view held(buffer_.data() + begin_, end_ - begin_);
  if (held.size() < kFrameHeaderSize) return std::optional<Frame>();
  FL_ASSIGN_OR_RETURN(FrameHeader header, DecodeFrameHeader(held.substr(0, kFrameHeaderSize)));
  // Judged from the header alone, before the rest has arrived; otherwise Fill would keep growing
  // the buffer towards whatever size the peer claims.
  if (header.message_size > limits_.receive_chunk_size) {
    return ErrorWithCode(kBadTcpMessageTooLarge,
                         StrCat(MessageTypeName(header.type), " chunk of ", header.message_size,
                                " bytes exceeds our buffer of ", limits_.receive_chunk_size));
  }
  if (held.size() < header.message_size) return std::optional<Frame>();
  // The frame gets its own copy because Fill may shift or reallocate `buffer_` later.
  Frame f{header, std::string(held.substr(0, header.message_size))};
  begin_ += header.message_size;
  // Once everything is consumed, both offsets return to the front, which spares the next Fill a
  // move.
  if (begin_ == end_) begin_ = end_ = 0;
  return std::optional<Frame>(std::move(f));
}

Status Connection::Fill(Deadline deadline) {
  if (buffer_.size() - end_ < kReadSize) {
    // Room for one more read: the held bytes (less than one frame, which
    // is bounded by our buffer size) move to the front, and the buffer
    // grows only when they fill it.
    if (begin_ > 0) {
      // Source and target can overlap, hence memmove. For example, with a 100-byte buffer, bytes
      // held from 70 to 90 and a kReadSize of 40, the 20 held bytes move to the front, 80 become
      // free and no growth is needed.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < kReadSize) buffer_.resize(end_ + kReadSize);
  }
  FL_ASSIGN_OR_RETURN(size_t got,
                      stream_->Read(buffer_.data() + end_, buffer_.size() - end_, deadline));
  // Reached only after a successful read. A timeout leaves the held part of a frame in place, and
  // a later call continues from there.
  end_ += got;
  return OkStatus();
}

// Buffered frames are served before the stream is touched. The deadline is a point in time, so
// repeated reads for one frame do not extend the total wait.
Result<Frame> Connection::ReadFrame(Deadline deadline) {
  for (;;) {
    FL_ASSIGN_OR_RETURN(std::optional<Frame> frame, TakeFrame());
    if (frame) return std::move(*frame);
    FL_RETURN_IF_ERROR(Fill(deadline));
  }
}

Result<std::vector<Frame>> Connection::ReadAvailableFrames() {
  std::vector<Frame> frames;
  auto take_all = [&]() -> Status {
    for (;;) {
      FL_ASSIGN_OR_RETURN(std::optional<Frame> frame, TakeFrame());
      if (!frame) return OkStatus();
      frames.push_back(std::move(*frame));
    }
  };
  FL_RETURN_IF_ERROR(take_all());
  // Frames already held are returned without reading, so a closed stream is noticed only on a
  // later call, after they have been delivered.
  if (!frames.empty()) return frames;
  Status filled = Fill(kPastDeadline);
  // A timeout here just means nothing was waiting, and the result is an empty list. Other errors,
  // such as a closed connection, are passed on.
  if (!filled.ok() && StatusCodeOf(filled.error()) != kBadTimeout) return filled.error();
  FL_RETURN_IF_ERROR(take_all());
  return frames;
}

Status Connection::WriteFrame(std::string_view frame, Deadline deadline) {
  // An oversized frame is refused before any byte is written, so the stream is not left with part
  // of a chunk.
  if (frame.size() > limits_.send_chunk_size) {
    return ErrorWithCode(kBadTcpMessageTooLarge,
                         StrCat("chunk of ", frame.size(), " bytes exceeds the server's buffer of ",
                                limits_.send_chunk_size));
  }
  return stream_->Write(frame, deadline);
}

}  // namespace fl::opcua
