// A process around MonitorNode for the tests that watch its log lines and how
// the process ends.
//
//   opcua_subscription_driver <uri> <node> [<subscriptions>]
//
// Connects (plain session) and calls MonitorNode <subscriptions> times (1 by
// default) on `node`, the extra ones on tasks of their own. The callback of
// the last call prints "driver: sub=<id> handles=<h...> value=<value>" on
// standard output for each change. Never returns; a failed subscribe ends
// the process with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/strings.h"
#include "config/global_config.h"
#include "log/logger.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/value_text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <uri> <node> [<subscriptions>]\n", argv[0]);
    return 2;
  }
  const std::string node = argv[2];
  const int subscriptions = argc > 3 ? std::atoi(argv[3]) : 1;
  fl::config::GlobalConfigInstance.TestMode = false;
  fl::config::GlobalConfigInstance.OpcuaTlsEnabled = false;
  fl::log::Log().SetLevel(fl::log::Level::kDebug);
  std::unique_ptr<fl::opcua::OpcuaClient> oc = fl::opcua::NewOpcuaClient(argv[1]);

  for (int i = 1; i < subscriptions; ++i) {
    oc->Wg->Add(1);
    std::thread([&oc, &node] {
      oc->MonitorNode(node, [](fl::opcua::Subscription&, const fl::opcua::DataChangeMessage&) {});
    }).detach();
  }
  oc->Wg->Add(1);
  oc->MonitorNode(node, [](fl::opcua::Subscription& sub, const fl::opcua::DataChangeMessage& msg) {
    std::string handles;
    for (const auto& [handle, id] : sub.items()) handles += fl::StrCat(handles.empty() ? "" : ",", handle);
    std::printf("driver: sub=%u handles=%s value=%s\n", sub.id(), handles.c_str(),
                fl::opcua::ValueText(msg.value.value).c_str());
    std::fflush(stdout);
  });
  return 0;
}
