// A process around MonitorNode for the tests that watch its log lines and how
// the process ends.
//
//   opcua_subscription_driver <uri> <node> [<subscriptions>]
//
// Connects (plain session) and calls MonitorNode <subscriptions> times (1 by
// default) on `node`. The callback of the last call prints "driver: sub=<id>
// handles=<h...> value=<value>" on standard output for each change. Waits for
// ever; a failed subscribe ends the process with status 1 and a fatal line,
// as the service does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/strings.h"
#include "intake/plc_options.h"
#include "intake/plc_source.h"
#include "log/logger.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/subscription.h"
#include "opcua/client/value_text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <uri> <node> [<subscriptions>]\n", argv[0]);
    return 2;
  }
  const std::string node = argv[2];
  const int subscriptions = argc > 3 ? std::atoi(argv[3]) : 1;
  fl::log::Log().SetLevel(fl::log::Level::kDebug);
  std::unique_ptr<fl::opcua::OpcuaClient> oc =
      fl::opcua::NewOpcuaClient(fl::opcua::OpcuaClientOptions{
                                    .endpoint_url = argv[1], .log = fl::intake::ServiceClientLog()})
          .value();

  auto subscribe = [&](fl::opcua::DataChangeCallback callback) {
    fl::Status status = fl::intake::MonitorNodeLogged(*oc, node, std::move(callback));
    if (!status.ok()) fl::log::Log().Fatal(status.message());
  };
  for (int i = 1; i < subscriptions; ++i) {
    subscribe([](fl::opcua::Subscription&, const fl::opcua::DataChangeMessage&) {});
  }
  subscribe([](fl::opcua::Subscription& sub, const fl::opcua::DataChangeMessage& msg) {
    std::string handles;
    for (const auto& [handle, id] : sub.items())
      handles += fl::StrCat(handles.empty() ? "" : ",", handle);
    std::printf("driver: sub=%u handles=%s value=%s\n", sub.id(), handles.c_str(),
                fl::opcua::ValueText(msg.value.value).c_str());
    std::fflush(stdout);
  });
  while (true) pause();
}
