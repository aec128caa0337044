// The byte-stream seam for transport tests: reads return the scripted
// pieces one per call (so a test decides how the bytes are split), writes
// are recorded. When the script runs out, a read fails as if the deadline
// had passed, or with end of stream once Finish() was called.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_TRANSPORT_SCRIPTED_STREAM_H_
#define FEEDING_LOGGER_TESTS_OPCUA_TRANSPORT_SCRIPTED_STREAM_H_

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "opcua/encoding/status_code.h"
#include "opcua/transport/byte_stream.h"

namespace fl::opcua::testing {

class ScriptedStream : public ByteStream {
 public:
  struct Script {
    std::deque<std::string> reads;
    bool finished = false;
    std::string written;
  };

  explicit ScriptedStream(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  Status Write(std::string_view bytes, Deadline) override {
    s_->written.append(bytes);
    return OkStatus();
  }

  Result<size_t> Read(char* buf, size_t max, Deadline) override {
    if (s_->reads.empty()) {
      if (s_->finished)
        return ErrorWithCode(kBadConnectionClosed, "connection closed: by the server");
      return ErrorWithCode(kBadTimeout, "timed out waiting for the server");
    }
    std::string& front = s_->reads.front();
    size_t n = std::min(max, front.size());
    std::memcpy(buf, front.data(), n);
    front.erase(0, n);
    if (front.empty()) s_->reads.pop_front();
    return n;
  }

  void Shutdown() override { s_->finished = true; }

 private:
  std::shared_ptr<Script> s_;
};

}  // namespace fl::opcua::testing

#endif  // FEEDING_LOGGER_TESTS_OPCUA_TRANSPORT_SCRIPTED_STREAM_H_
