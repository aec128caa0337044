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

Status Connection::ReadExactly(char* buf, size_t n, Deadline deadline) {
  while (n > 0) {
    FL_ASSIGN_OR_RETURN(size_t got, stream_->Read(buf, n, deadline));
    buf += got;
    n -= got;
  }
  return OkStatus();
}

Result<Frame> Connection::ReadFrame(Deadline deadline) {
  Frame f;
  f.bytes.resize(kFrameHeaderSize);
  FL_RETURN_IF_ERROR(ReadExactly(f.bytes.data(), kFrameHeaderSize, deadline));
  FL_ASSIGN_OR_RETURN(f.header, DecodeFrameHeader(f.bytes));
  if (f.header.message_size > limits_.receive_chunk_size) {
    return Error::WithCode(
        kBadTcpMessageTooLarge,
        StrCat(MessageTypeName(f.header.type), " chunk of ", f.header.message_size,
               " bytes exceeds our buffer of ", limits_.receive_chunk_size));
  }
  f.bytes.resize(f.header.message_size);
  FL_RETURN_IF_ERROR(ReadExactly(f.bytes.data() + kFrameHeaderSize,
                                 f.header.message_size - kFrameHeaderSize, deadline));
  return f;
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
