// ByteStream over a TCP socket.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_TCP_STREAM_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_TCP_STREAM_H_

#include <atomic>
#include <memory>
#include <string>

#include "opcua/transport/byte_stream.h"

namespace fl::opcua {

class TcpStream : public ByteStream {
 public:
  // Resolves `host` and connects to the first address that answers, both
  // before `deadline`. A numeric address (IPv4 or IPv6) takes no lookup; a
  // name's lookup that has not ended by the deadline is given up on (and
  // cancelled, or else left to end on its own). Errors carry
  // BadConnectionRejected or BadTimeout.
  static Result<std::unique_ptr<TcpStream>> Connect(const std::string& host, uint16_t port,
                                                    Deadline deadline);
  ~TcpStream() override;

  Status Write(std::string_view bytes, Deadline deadline) override;
  Result<size_t> Read(char* buf, size_t max, Deadline deadline) override;
  void Shutdown() override;

  // The socket, for an event loop to wait on; valid until destruction.
  int fd() const { return fd_; }

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT).
  Status Wait(short events, Deadline deadline);

  const int fd_;  // closed only by the destructor, so it is never reused under a reader
  std::atomic<bool> shut_down_{false};
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_TCP_STREAM_H_
