#include "opcua/client/monitor_node.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "log/logger.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/value_text.h"

namespace fl::opcua {
namespace {

// "[a b]": the elements in square brackets, separated by single spaces.
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : " ") + items[i];
  return text + "]";
}

// One backtrace_symbols line, "binary(mangled+0x1f) [0x...]", with the
// function name demangled when there is one.
std::string FrameText(const char* symbol) {
  std::string line = symbol;
  size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return line;
  std::string text =
      StrCat(demangled, "  ", line.substr(0, open), line.substr(line.find(')', plus) + 1));
  std::free(demangled);
  return text;
}

}  // namespace

std::string CallingTaskStack() {
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, count);
  std::ostringstream thread_id;
  thread_id << std::this_thread::get_id();
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::string text = StrCat("task ", thread_id.str(), " (", name, "):");
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    text +=
        StrCat("\n  #", i - 1, " ", symbols != nullptr ? FrameText(symbols[i]) : std::string("?"));
  }
  std::free(symbols);
  return text;
}

Status OpcuaClient::MonitorNode(const std::string& node_id, DataChangeCallback callback) {
  static std::atomic<uint64_t> calls{0};
  const uint64_t n = calls.fetch_add(1) + 1;
  log::Log().Info(StrCat("[MONITOR-START] #", n, " node=", node_id));
  log::Log().Info(StrCat("[MONITOR-STACK] #", n, "\n", CallingTaskStack()));
  const std::vector<std::string> nodes = {node_id};
  log::Log().Debug(StrCat("Starting callback-based subscription ", ListText(nodes)));
  SubscriptionParameters parameters;
  parameters.interval = kSubscriptionInterval;
  auto logged = [callback = std::move(callback)](Subscription& sub, const DataChangeMessage& msg) {
    if (msg.error) {
      log::Log().Warn(StrCat("[callback] sub=", sub.id(), " error=", msg.error->message()));
      return;
    }
    log::Log().Debug(StrCat("[callback] sub=", sub.id(), " node=", msg.node_id,
                            " value=", ValueText(msg.value.value)));
    callback(sub, msg);
  };
  return monitor_->Subscribe(parameters, std::move(logged), nodes).status();
}

}  // namespace fl::opcua
