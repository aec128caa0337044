#include "opcua/transport/connection.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Result<std::unique_ptr<Connection>> Connection::Open(std::unique_ptr<ByteStream> stream,
                                                     const std::string& endpoint_url,
                                                     const TransportLimits& limits,
                                                     Deadline deadline) {
  if (endpoint_url.size() >= kMaxEndpointUrlLength) {
    return Error::WithCode(kBadTcpEndpointUrlInvalid, "endpoint URL too long");
  }
  if (limits.receive_buffer_size < kMinBufferSize || limits.send_buffer_size < kMinBufferSize) {
    return Error::WithCode(kBadInvalidState, "transport buffer sizes below 8192 bytes");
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
  FL_RETURN_IF_ERROR(c->stream_->Write(EncodeHello(hello), deadline));

  Result<Frame> frame = c->ReadFrame(deadline);
  if (!frame.ok()) return Error::Wrap("waiting for ACK: ", frame.error());
  std::string_view body = std::string_view(frame->bytes).substr(kFrameHeaderSize);
  switch (frame->header.type) {
    case MessageType::kAcknowledge: {
      FL_ASSIGN_OR_RETURN(Acknowledge ack, DecodeAcknowledge(body));
      FL_ASSIGN_OR_RETURN(c->limits_, Negotiate(limits, ack));
      return c;
    }
    case MessageType::kError: {
      FL_ASSIGN_OR_RETURN(ErrorMessage err, DecodeErrorMessage(body));
      return ErrorFromErrorMessage(err);
    }
    default:
      return Error::WithCode(kBadTcpMessageTypeInvalid,
                             StrCat("expected ACK, got ", MessageTypeName(frame->header.type)));
  }
}

Result<std::optional<Frame>> Connection::TakeFrame() {
  std::string_view held = std::string_view(buffer_).substr(consumed_);
  if (held.size() < kFrameHeaderSize) return std::optional<Frame>();
  FL_ASSIGN_OR_RETURN(FrameHeader header, DecodeFrameHeader(held.substr(0, kFrameHeaderSize)));
  if (header.message_size > limits_.receive_chunk_size) {
    return Error::WithCode(
        kBadTcpMessageTooLarge,
        StrCat(MessageTypeName(header.type), " chunk of ", header.message_size,
               " bytes exceeds our buffer of ", limits_.receive_chunk_size));
  }
  if (held.size() < header.message_size) return std::optional<Frame>();
  Frame f{header, std::string(held.substr(0, header.message_size))};
  consumed_ += header.message_size;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return std::optional<Frame>(std::move(f));
}

Status Connection::Fill(Deadline deadline) {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  const size_t held = buffer_.size();
  buffer_.resize(held + kReadSize);
  Result<size_t> got = stream_->Read(buffer_.data() + held, kReadSize, deadline);
  buffer_.resize(held + (got.ok() ? *got : 0));
  return got.status();
}

Result<Frame> Connection::ReadFrame(Deadline deadline) {
  for (;;) {
    FL_ASSIGN_OR_RETURN(std::optional<Frame> frame, TakeFrame());
    if (frame) return std::move(*frame);
    FL_RETURN_IF_ERROR(Fill(deadline));
  }
}

Result<std::optional<Frame>> Connection::ReadAvailableFrame() {
  FL_ASSIGN_OR_RETURN(std::optional<Frame> frame, TakeFrame());
  if (frame) return frame;
  Status filled = Fill(kPastDeadline);
  if (!filled.ok()) {
    if (filled.error().code() == kBadTimeout) return std::optional<Frame>();  // nothing more yet
    return filled.error();
  }
  return TakeFrame();
}

Status Connection::WriteFrame(std::string_view frame, Deadline deadline) {
  if (frame.size() > limits_.send_chunk_size) {
    return Error::WithCode(kBadTcpMessageTooLarge, StrCat("chunk of ", frame.size(),
                                                          " bytes exceeds the server's buffer of ",
                                                          limits_.send_chunk_size));
  }
  return stream_->Write(frame, deadline);
}

}  // namespace fl::opcua
