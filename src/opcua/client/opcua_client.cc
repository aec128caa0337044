#include "opcua/client/opcua_client.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/notification.h"
#include "common/strings.h"
#include "opcua/client/endpoints.h"
#include "opcua/client/keep_alive.h"
#include "opcua/client/node_io.h"
#include "opcua/client/secure_start.h"
#include "opcua/client/server_trust.h"
#include "opcua/client/session.h"
#include "opcua/client/session_subscriptions.h"
#include "opcua/client/subscription.h"

namespace fl::opcua {
namespace {

// The server's current time (Server_ServerStatus_CurrentTime).
constexpr char kCurrentTimeNode[] = "ns=0;i=2258";

// The secure start-up steps (secure_start.h) up to a judged certificate. A
// PLC that cannot be reached, or whose endpoint certificate does not parse,
// is a failed attempt, logged and tried again after `wait`; the client key
// is made once, at the first answer.
Result<SecureSessionOptions> PrepareSecureStart(const OpcuaClientOptions& options,
                                                const ServerTrust& trust,
                                                const std::function<void(const Error&)>& report,
                                                const std::function<bool()>& wait) {
  auto info = [&options](std::string line) { options.log.Info(std::move(line)); };
  std::optional<KeyPair> pair;
  while (true) {
    Result<std::vector<EndpointDescription>> endpoints = GetEndpoints(options.endpoint_url);
    if (endpoints.ok()) {
      FL_ASSIGN_OR_RETURN(EndpointDescription endpoint,
                          SelectSecureEndpoint(*endpoints, options.security_policy, info));
      if (!pair) {
        FL_ASSIGN_OR_RETURN(pair, MakeClientKeyPair(info));
      }
      Result<SecureSessionOptions> secure =
          SecureSessionFor(endpoint, options.security_policy, *pair, options.identity);
      if (secure.ok()) {
        // The certificate the channel will be opened to is judged before
        // anything else is sent to its server, whatever its key.
        Status trusted = trust.Check(secure->server_certificate);
        if (!trusted.ok()) {
          report(trusted.error());
          return trusted.error();
        }
        return secure;
      }
      options.log.Warn(secure.error().message());
    } else {
      options.log.Warn(endpoints.error().message());
    }
    if (!wait()) return Error(ErrorKind::kCancelled, kConnectGivenUp);
  }
}

}  // namespace

OpcuaClient::OpcuaClient(std::unique_ptr<Session> session,
                         std::unique_ptr<SessionSubscriptions> subscriptions)
    : session_(std::move(session)), subscriptions_(std::move(subscriptions)) {}

OpcuaClient::~OpcuaClient() { Close(); }

Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<std::string>& node_ids) {
  return ReadNodeValues(*session_, node_ids);
}

Result<uint32_t> OpcuaClient::WriteValue(const std::string& node_id, const Variant& value) {
  return WriteNodeValue(*session_, node_id, value, session_->log());
}

Result<ReadResponse> OpcuaClient::Read(ReadRequest request) {
  return session_->Read(std::move(request));
}

bool OpcuaClient::connected() const { return session_->connected(); }

void OpcuaClient::StartKeepAlive(std::chrono::milliseconds interval,
                                 std::function<void()> on_success,
                                 std::function<void(const Error&)> on_failure) {
  // The keep-alive runs on the session's loop, which Close stops before the
  // session goes.
  Session* session = session_.get();
  KeepAliveOptions options;
  options.interval = interval;
  // A repair in progress gets the read's own timeout to finish.
  options.ready = [session] { return session->connected(); };
  options.patience = kRequestTimeout;
  options.probe = [session, on_success = std::move(on_success)] {
    Status read = ReadNodeValues(*session, {kCurrentTimeNode}).status();
    if (read.ok() && on_success) on_success();
    return read;
  };
  options.on_failure = [session, on_failure = std::move(on_failure)](const Error& error) {
    if (session->closed()) return;  // shut down meanwhile
    if (on_failure) on_failure(error);
  };
  keep_alive_ = std::make_unique<KeepAlive>(session_->loop(), std::move(options));
}

Status OpcuaClient::MonitorNode(const std::string& node_id, DataChangeCallback callback) {
  SubscriptionParameters parameters;
  parameters.interval = kSubscriptionInterval;
  return subscriptions_->Subscribe(parameters, std::move(callback), {node_id}).status();
}

void OpcuaClient::Close() {
  if (keep_alive_ != nullptr) keep_alive_->Stop();
  subscriptions_->Stop();
  (void)session_->Close();
}

void OpcuaClient::Abort() { session_->Abort(); }

Result<std::unique_ptr<OpcuaClient>> NewOpcuaClient(OpcuaClientOptions options) {
  // The refusal of an untrusted certificate is reported once, wherever it
  // is found first.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto report = [refused, on_untrusted = options.on_untrusted_server](const Error& refusal) {
    if (!refused->exchange(true) && on_untrusted) on_untrusted(refusal);
  };
  // Waits `pause` before the next attempt; false: a stop came.
  auto wait_for = [stop = options.stop](std::chrono::milliseconds pause) {
    return PauseUnlessStopped(stop, pause);
  };
  auto wait = [&] { return wait_for(options.connect_retry); };
  SessionOptions session;
  std::shared_ptr<ServerTrust> trust;
  std::optional<ServerCertificateInfo> presented;
  auto started = std::make_shared<std::atomic<bool>>(false);  // the first session is up
  auto endpoints_refused = std::make_shared<std::atomic<bool>>(false);
  if (options.security == SessionSecurity::kSecure) {
    FL_ASSIGN_OR_RETURN(trust, ServerTrust::Load({options.server_certificate_file, options.pin_file,
                                                  options.earlier_pin_file, options.log}));
    FL_ASSIGN_OR_RETURN(SecureSessionOptions secure,
                        PrepareSecureStart(options, *trust, report, wait));
    presented = secure.server_certificate;
    secure.ApplyTo(&session);
    // Endpoints in the session's answer other than those the query showed
    // are refused like another certificate: at the start once the attempt
    // has closed its session (below), later at once.
    session.check_server_endpoints =
        [check = std::move(session.check_server_endpoints), report, started,
         endpoints_refused](const std::vector<EndpointDescription>& listed) {
          Status same = check(listed);
          if (!same.ok()) {
            if (started->load()) {
              report(same.error());
            } else {
              endpoints_refused->store(true);
            }
          }
          return same;
        };
    // A channel to the trusted certificate that cannot be opened may mean a
    // server with another one: ask what it presents now.
    session.recheck_server = [url = options.endpoint_url, policy = options.security_policy, trust,
                              report]() -> Status {
      Result<ServerCertificateInfo> now = FetchPresentedCertificate(url, policy);
      if (!now.ok()) return OkStatus();
      Status trusted = trust->Check(*now);
      if (!trusted.ok()) report(trusted.error());
      return trusted;
    };
  }
  session.endpoint_url = options.endpoint_url;
  session.session_name_prefix = kSessionNamePrefix;
  session.request_timeout = options.request_timeout;
  session.reconnect_interval = options.reconnect_retry;
  session.log = options.log;
  const ClientLog& log = options.log;
  auto client_session = std::make_unique<Session>(std::move(session));
  if (options.on_connection_lost) client_session->SetChannelLostHandler(options.on_connection_lost);

  {
    // A stop cuts the attempt in progress short.
    std::stop_callback cut_short(options.stop, [&client_session] { client_session->Abort(); });
    std::chrono::milliseconds crowded_pause = options.connect_retry;
    while (true) {
      if (options.stop.stop_requested()) {
        (void)client_session->Close();
        return Error(ErrorKind::kCancelled, kConnectGivenUp);
      }
      log.Info("Connecting to OPCUA");
      Status status = client_session->Connect();
      if (status.ok()) break;
      if (refused->load()) return status.error();
      if (endpoints_refused->load()) {
        report(status.error());
        return status.error();
      }
      log.Warn(status.message());
      std::chrono::milliseconds pause = options.connect_retry;
      if (StatusCodeOf(status.error()) == kBadTooManySessions) {
        pause =
            std::exchange(crowded_pause, std::min(crowded_pause * 2, options.connect_retry * 2));
      } else {
        crowded_pause = options.connect_retry;
      }
      if (!wait_for(pause)) {
        (void)client_session->Close();
        return Error(ErrorKind::kCancelled, kConnectGivenUp);
      }
    }
  }
  started->store(true);
  log.Info("OPCUA connected");
  if (double revised = client_session->revised_session_timeout_ms();
      revised > 2 * kRequestedSessionTimeoutMs) {
    log.Info(StrCat("The PLC keeps the session ", static_cast<int64_t>(revised / 1000),
                    " s after its last request (asked for ",
                    static_cast<int64_t>(kRequestedSessionTimeoutMs / 1000),
                    " s): a session left by a killed run takes a place there that long"));
  }
  if (trust != nullptr && presented.has_value()) {
    Result<bool> pinned = trust->PinOnFirstUse(*presented);
    if (!pinned.ok()) {
      log.Warn(
          StrCat("The PLC's certificate is trusted until the service stops, it could "
                 "not be kept: ",
                 pinned.error().message()));
    } else if (*pinned) {
      log.Info(StrCat("PLC certificate is now trusted (kept in ", trust->pin_file(),
                      "): ", DescribeServerCertificate(*presented)));
    }
  }

  auto subscriptions = std::make_unique<SessionSubscriptions>(*client_session);
  std::unique_ptr<OpcuaClient> client(
      new OpcuaClient(std::move(client_session), std::move(subscriptions)));
  client->StartKeepAlive(options.keep_alive_interval, std::move(options.on_keep_alive_success),
                         std::move(options.on_keep_alive_failure));
  return client;
}

Result<std::vector<EndpointDescription>> QueryEndpoints(const std::string& endpoint_url,
                                                        std::chrono::milliseconds timeout) {
  return GetEndpoints(endpoint_url, timeout);
}

Result<EndpointDescription> ChooseSecureEndpoint(
    const OpcuaClientOptions& options, const std::vector<EndpointDescription>& endpoints) {
  return SelectSecureEndpoint(endpoints, options.security_policy, [](const std::string&) {});
}

Status JudgeServerCertificate(const OpcuaClientOptions& options,
                              const ServerCertificateInfo& presented) {
  FL_ASSIGN_OR_RETURN(std::unique_ptr<ServerTrust> trust,
                      ServerTrust::Load({options.server_certificate_file, options.pin_file}));
  if (trust->trusts_nothing()) {
    return Error(StrCat("no PLC certificate is trusted yet (none is configured in ",
                        kServerCertificateSetting, ", none is kept in ", options.pin_file,
                        "): compare its SHA-1 thumbprint with the one the PLC's engineering tool "
                        "shows, then accept it with `feeding-logger check --trust`"));
  }
  return trust->Check(presented);
}

Result<std::unique_ptr<OpcuaClient>> ConnectOnce(const OpcuaClientOptions& options,
                                                 const std::vector<EndpointDescription>& endpoints,
                                                 const std::string& key_dir) {
  SessionOptions session;
  if (options.security == SessionSecurity::kSecure) {
    FL_ASSIGN_OR_RETURN(EndpointDescription endpoint, ChooseSecureEndpoint(options, endpoints));
    FL_ASSIGN_OR_RETURN(KeyPair pair, MakeClientKeyPair([](const std::string&) {}, key_dir));
    FL_ASSIGN_OR_RETURN(
        SecureSessionOptions secure,
        SecureSessionFor(endpoint, options.security_policy, pair, options.identity));
    // The certificate the channel will be opened to.
    FL_RETURN_IF_ERROR(JudgeServerCertificate(options, secure.server_certificate));
    secure.ApplyTo(&session);
  }
  session.endpoint_url = options.endpoint_url;
  session.session_name_prefix = kSessionNamePrefix;
  session.request_timeout = options.request_timeout;
  session.log = options.log;
  auto client_session = std::make_unique<Session>(std::move(session));
  if (Status connected = client_session->Connect(); !connected.ok()) {
    (void)client_session->Close();
    return connected.error();
  }
  auto subscriptions = std::make_unique<SessionSubscriptions>(*client_session);
  return std::unique_ptr<OpcuaClient>(
      new OpcuaClient(std::move(client_session), std::move(subscriptions)));
}

}  // namespace fl::opcua
