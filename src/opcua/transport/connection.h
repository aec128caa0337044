// A UACP connection (OPC 10000-6 §7.1): the HEL/ACK handshake on a byte
// stream, then whole frames in both directions within the negotiated limits.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_CONNECTION_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_CONNECTION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "opcua/transport/byte_stream.h"
#include "opcua/transport/uacp.h"

namespace fl::opcua {

// One received frame.
struct Frame {
  FrameHeader header;
  std::string bytes;  // the whole frame, header included
};

// Received bytes are held until they make a whole frame, so a read that
// gives up at its deadline loses nothing. One reader thread (ReadFrame,
// ReadAvailableFrames) and one writer thread (WriteFrame) at a time; Shutdown
// from any thread.
class Connection {
 public:
  // Sends HEL for `endpoint_url` with `limits`, waits until `deadline` for
  // ACK (or ERR, which becomes an error with the server's code) and applies
  // the revised limits.
  static Result<std::unique_ptr<Connection>> Open(std::unique_ptr<ByteStream> stream,
                                                  const std::string& endpoint_url,
                                                  const TransportLimits& limits, Deadline deadline);

  // Reads the next frame. A frame larger than receive_chunk_size, an unknown
  // message type or a broken header is an error after which the connection
  // is unusable. ERR frames are returned like any other.
  Result<Frame> ReadFrame(Deadline deadline);
  // The whole frames that are in, without waiting: those held, or else
  // those that one read of what waits in the stream completes; none when
  // nothing is complete yet. Errors as ReadFrame.
  Result<std::vector<Frame>> ReadAvailableFrames();

  // Writes one complete frame; it must not exceed send_chunk_size.
  Status WriteFrame(std::string_view frame, Deadline deadline);

  void Shutdown() { stream_->Shutdown(); }

  const NegotiatedLimits& limits() const { return limits_; }

 private:
  Connection(std::unique_ptr<ByteStream> stream, NegotiatedLimits limits)
      : stream_(std::move(stream)), limits_(limits) {}
  // The frame at the front of the held bytes, when they hold all of it.
  Result<std::optional<Frame>> TakeFrame();
  // Appends what one read of the stream returns to the held bytes.
  Status Fill(Deadline deadline);

  static constexpr size_t kReadSize = 65536;

  std::unique_ptr<ByteStream> stream_;
  NegotiatedLimits limits_;
  // Received bytes not yet returned: buffer_[begin_, end_).
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_CONNECTION_H_
