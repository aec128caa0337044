#include "opcua/client/opcua_client.h"

#include <atomic>
#include <optional>
#include <thread>

#include "common/strings.h"
#include "log/logger.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/node_io.h"
#include "opcua/client/secure_start.h"
#include "opcua/client/server_trust.h"

namespace fl::opcua {
namespace {

// The server's current time (Server_ServerStatus_CurrentTime).
constexpr char kCurrentTimeNode[] = "ns=0;i=2258";

}  // namespace

OpcuaClient::OpcuaClient(std::shared_ptr<UaClient> client, std::shared_ptr<NodeMonitor> monitor)
    : client_(std::move(client)), monitor_(std::move(monitor)) {}

OpcuaClient::~OpcuaClient() { Close(); }

Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<std::string>& node_ids) {
  return ReadNodeValues(*client_, node_ids);
}

std::pair<uint32_t, Status> OpcuaClient::WriteValue(const std::string& node_id,
                                                    const Variant& value) {
  return WriteNodeValue(*client_, node_id, value);
}

bool OpcuaClient::connected() const { return client_->connected(); }

void OpcuaClient::StartKeepAlive(std::chrono::milliseconds interval,
                                 std::function<void()> on_success,
                                 std::function<void(const Error&)> on_failure) {
  std::shared_ptr<UaClient> client = client_;
  KeepAliveOptions options;
  options.interval = interval;
  // A repair in progress gets the read's own timeout to finish.
  options.ready = [client] { return client->connected(); };
  options.patience = kRequestTimeout;
  options.probe = [client, on_success = std::move(on_success)] {
    Status read = ReadNodeValues(*client, {kCurrentTimeNode}).status();
    if (read.ok() && on_success) on_success();
    return read;
  };
  options.on_failure = [client, on_failure = std::move(on_failure)](const Error& error) {
    if (client->closed()) return;  // shut down meanwhile
    if (on_failure) on_failure(error);
  };
  keep_alive_ = std::make_unique<KeepAlive>(client_->loop(), std::move(options));
}

void OpcuaClient::Close() {
  if (keep_alive_ != nullptr) keep_alive_->Stop();
  monitor_->Stop();
  (void)client_->Close();
}

Result<std::unique_ptr<OpcuaClient>> NewOpcuaClient(OpcuaClientOptions options) {
  // The refusal of an untrusted certificate is reported once, wherever it
  // is found first.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto report = [refused, on_untrusted = options.on_untrusted_server](const Error& refusal) {
    if (!refused->exchange(true) && on_untrusted) on_untrusted(refusal);
  };
  UaClientOptions session;
  std::shared_ptr<ServerTrust> trust;
  std::optional<ServerCertificateInfo> presented;
  if (options.security == SessionSecurity::kSecure) {
    FL_ASSIGN_OR_RETURN(trust, ServerTrust::Load({options.server_certificate_file}));
    FL_ASSIGN_OR_RETURN(
        SecureSessionOptions secure,
        PrepareSecureSession(options.endpoint_url, options.identity,
                             [](std::string line) { log::Log().Info(std::move(line)); }));
    if (secure.server_certificate) {
      Status trusted = trust->Check(*secure.server_certificate);
      if (!trusted.ok()) {
        report(trusted.error());
        return trusted.error();
      }
    }
    presented = secure.server_certificate;
    secure.ApplyTo(&session);
    // A channel to the trusted certificate that cannot be opened may mean a
    // server with another one: ask what it presents now.
    session.recheck_server = [url = options.endpoint_url, trust, report]() -> Status {
      Result<ServerCertificateInfo> now = FetchPresentedCertificate(url);
      if (!now.ok() || !CheckServerCertificateKey(*now).ok()) return OkStatus();
      Status trusted = trust->Check(*now);
      if (!trusted.ok()) report(trusted.error());
      return trusted;
    };
  }
  session.endpoint_url = options.endpoint_url;
  session.session_name_prefix = kSessionNamePrefix;
  session.reconnect_interval = options.reconnect_retry;
  auto client = std::make_shared<UaClient>(std::move(session));
  if (options.on_connection_lost) client->SetChannelLostHandler(options.on_connection_lost);
  auto monitor = std::make_shared<NodeMonitor>(client);

  while (true) {
    log::Log().Info("Connecting to OPCUA");
    Status status = client->Connect();
    if (status.ok()) break;
    if (refused->load()) return status.error();
    log::Log().Warn(status.message());
    if (!options.retry_wait) {
      std::this_thread::sleep_for(options.connect_retry);
    } else if (!options.retry_wait(options.connect_retry)) {
      (void)client->Close();
      return Error(kConnectGivenUp);
    }
  }
  log::Log().Info("OPCUA connected");
  if (trust != nullptr && presented.has_value()) {
    Result<bool> pinned = trust->PinOnFirstUse(*presented);
    if (!pinned.ok()) {
      log::Log().Warn(
          StrCat("The PLC's certificate is trusted until the service stops, it could "
                 "not be kept: ",
                 pinned.error().message()));
    } else if (*pinned) {
      log::Log().Info(StrCat("PLC certificate is now trusted (kept in ", trust->pin_file(),
                             "): ", DescribeServerCertificate(*presented)));
    }
  }

  std::unique_ptr<OpcuaClient> connection(new OpcuaClient(client, std::move(monitor)));
  connection->StartKeepAlive(options.keep_alive_interval, std::move(options.on_keep_alive_success),
                             std::move(options.on_keep_alive_failure));
  return connection;
}

}  // namespace fl::opcua
