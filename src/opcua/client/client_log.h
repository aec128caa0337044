// Where the OPC UA client tells what it does: the logger its owner hands in
// (OpcuaClientOptions::log, and the options of the parts below the front),
// as open62541 takes a logger plugin. The library writes to nothing of its
// own; a default ClientLog drops every line.
//
// A value, cheap to copy; its sink may be called from any thread of the
// client (the caller's, the event loop's, a callback thread's) at once and
// must not block or call back into the client.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_LOG_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_LOG_H_

#include <functional>
#include <string>
#include <utility>

namespace fl::opcua {

enum class LogLevel { kWarning, kInfo, kDebug };

class ClientLog {
 public:
  using Sink = std::function<void(LogLevel level, std::string line)>;

  ClientLog() = default;
  explicit ClientLog(Sink sink) : sink_(std::move(sink)) {}

  void Warn(std::string line) const { Write(LogLevel::kWarning, std::move(line)); }
  void Info(std::string line) const { Write(LogLevel::kInfo, std::move(line)); }
  void Debug(std::string line) const { Write(LogLevel::kDebug, std::move(line)); }

 private:
  void Write(LogLevel level, std::string line) const {
    if (sink_) sink_(level, std::move(line));
  }

  Sink sink_;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_LOG_H_
