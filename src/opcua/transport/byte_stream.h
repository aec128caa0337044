// The byte stream under a UACP connection: TCP in production (TcpStream),
// scripted bytes in tests.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_BYTE_STREAM_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_BYTE_STREAM_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace fl::opcua {

// A point on the steady clock after which an I/O operation gives up;
// kNoDeadline waits for ever (until Shutdown).
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// A deadline that has passed: take what is there, do not wait.
inline constexpr Deadline kPastDeadline = Deadline::min();

inline Deadline DeadlineAfter(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// One reader thread and one writer thread may use a stream at the same time;
// Shutdown may be called from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Writes all of `bytes`. Errors: BadTimeout at the deadline, BadConnectionClosed
  // when the peer is gone or the stream was shut down.
  virtual Status Write(std::string_view bytes, Deadline deadline) = 0;

  // Reads between 1 and `max` bytes into `buf`. Errors: BadTimeout at the
  // deadline, BadConnectionClosed at the end of the stream or after Shutdown.
  virtual Result<size_t> Read(char* buf, size_t max, Deadline deadline) = 0;

  // Makes pending and later Read/Write calls fail at once. Idempotent.
  virtual void Shutdown() = 0;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_BYTE_STREAM_H_
