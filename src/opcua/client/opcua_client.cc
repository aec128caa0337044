#include "opcua/client/opcua_client.h"

#include <thread>

#include "config/global_config.h"
#include "log/logger.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/secure_start.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

// The server's current time (Server_ServerStatus_CurrentTime).
constexpr char kCurrentTimeNode[] = "ns=0;i=2258";

Error NoSession() {
  return Error::WithCode(kBadServerNotConnected, "no OPC UA session (test mode)");
}

}  // namespace

Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<std::string>& node_ids) {
  if (Client == nullptr) return NoSession();
  return ReadNodeValues(*Client, node_ids);
}

std::pair<uint32_t, Status> OpcuaClient::WriteValue(const std::string& node_id,
                                                    const Variant& value) {
  if (Client == nullptr) return {kBad, NoSession()};
  return WriteNodeValue(*Client, node_id, value);
}

void OpcuaClient::StartKeepAlive(std::chrono::milliseconds interval) {
  std::shared_ptr<UaClient> client = Client;
  keep_alive_ = std::make_unique<KeepAlive>(
      interval,
      [client] {
        // A repair in progress gets the read's own timeout to finish.
        (void)client->WaitConnected(kRequestTimeout);
        return ReadNodeValues(*client, {kCurrentTimeNode}).status();
      },
      [client](const Error& error) {
        if (client->closed()) return;  // shut down meanwhile
        log::Log().Fatal(error.message());
      });
}

void OpcuaClient::Close() {
  if (keep_alive_ != nullptr) keep_alive_->Stop();
  if (Client != nullptr) (void)Client->Close();
}

std::unique_ptr<OpcuaClient> NewOpcuaClient(const std::string& uri) {
  return NewOpcuaClient(uri, OpcuaClientTimings{});
}

std::unique_ptr<OpcuaClient> NewOpcuaClient(const std::string& uri,
                                            const OpcuaClientTimings& timings) {
  const config::GlobalConfig& config = config::GlobalConfigInstance;
  auto oc = std::make_unique<OpcuaClient>();
  if (config.TestMode) return oc;

  oc->MonitorChannel = std::make_shared<BoundedQueue<DataChangeMessage>>(kMonitorChannelSize);
  UaClientOptions options;
  if (config.OpcuaTlsEnabled) {
    Result<SecureSessionOptions> secure =
        PrepareSecureSession(uri, UserIdentity{config.OpcuaUsername, config.OpcuaPassword},
                             [](std::string line) { log::Log().Info(std::move(line)); });
    if (!secure.ok()) log::Log().Fatal(secure.error().message());
    secure->ApplyTo(&options);
  }
  options.endpoint_url = uri;
  options.session_name_prefix = kSessionNamePrefix;
  options.reconnect_interval = timings.reconnect_retry;
  auto client = std::make_shared<UaClient>(std::move(options));
  oc->Monitor = createMonitorSubscription(client);

  while (true) {
    log::Log().Info("Connecting to OPCUA");
    Status status = client->Connect();
    if (status.ok()) break;
    log::Log().Warn(status.message());
    std::this_thread::sleep_for(timings.connect_retry);
  }
  log::Log().Info("OPCUA connected");

  oc->Client = client;
  oc->Wg = std::make_shared<WaitGroup>();
  oc->Context = Context::Background();
  oc->StartKeepAlive(timings.keep_alive_interval);
  return oc;
}

}  // namespace fl::opcua
