// The front of the OPC UA client: the one connection of the process, with
// the operations the PLC handshake needs: read a list of nodes, write one
// value, subscribe to one node with an ordered callback, close.
//
// Behind it, from the wire up (each header tells its part):
//   transport/  tcp_stream.h (socket), connection.h (UACP frames),
//               event_loop.h (the connection's one thread), clock.h
//   secure/     secure_channel.h (OpenSecureChannel, MSG chunks, renewal)
//               and the security policies
//   client/     session.h (the session on a channel, repaired when the
//               channel fails), session_subscriptions.h (the session's
//               subscriptions and their publishing), subscription.h (one
//               subscription and its callback thread), keep_alive.h,
//               node_io.h (reads and writes by node id text)
//
// NewOpcuaClient connects (retrying every connect_retry until connected or
// told to give up), starts the keep-alive (a read of the server's current
// time every keep_alive_interval, on the client's event loop) and returns
// the connected client. Close ends it at shutdown.
//
// The commissioning check takes a start one step at a time instead, so that
// it can report each: QueryEndpoints (one endpoint query), ChooseSecureEndpoint
// and JudgeServerCertificate on that same answer, then ConnectOnce (one
// session on the endpoint of that answer: no retry, no keep-alive, nothing
// kept). Each step is bounded by the time it is given.
//
// Threads: the client's event loop (one thread: socket, timers, keep-alive,
// reconnection, publishing) and one callback thread per subscription; Close
// stops and joins them all.
//
// Connection losses are repaired inside Session (session.h: new channel
// every reconnect_retry, session reactivated or recreated) and the
// subscriptions carried over by SessionSubscriptions. The
// keep-alive read waits for a repair in progress up to its own request
// timeout (10 s) before it fails: a loss repaired within that time goes
// unnoticed, a longer one is reported to on_keep_alive_failure.
//
// The operations may be called from any thread at once.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/system_paths.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/client_log.h"
#include "opcua/client/data_change.h"
#include "opcua/client/service_call.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/types.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"

namespace fl::opcua {

class KeepAlive;
class Session;
class SessionSubscriptions;

enum class SessionSecurity { kPlain, kSecure };

struct OpcuaClientOptions {
  std::string endpoint_url;  // opc.tcp://host:port
  // The plain session always logs in anonymously; the user name is for the
  // secure session.
  UserIdentity identity;
  SessionSecurity security = SessionSecurity::kPlain;
  // Between connection attempts; while the server has no room for another
  // session (BadTooManySessions: sessions of a process that was killed wait
  // for their timeout there) the pause doubles to twice this.
  std::chrono::milliseconds connect_retry{5000};
  // The answer to each request (the steps of a connection included) is
  // waited for this long.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // Gives up the connection: once a stop is requested, the attempt in
  // progress is cut short (see Session::Abort) and no other is made.
  std::stop_token stop;
  std::chrono::milliseconds keep_alive_interval = kKeepAliveInterval;
  std::chrono::milliseconds reconnect_retry{5000};
  // Called once, on the client's loop, with the first failed keep-alive read
  // (not after Close). The keep-alive ends with it.
  std::function<void(const Error&)> on_keep_alive_failure;
  // Called on the client's loop after each successful keep-alive read.
  std::function<void()> on_keep_alive_success;
  // Called when the connection is lost and its repair begins, with the cause,
  // on the thread that met the loss; it must not block. The next successful keep-alive
  // read tells that the session is usable again.
  std::function<void(const Error&)> on_connection_lost;
  // Secure session: the policy it must use (one of kSecurePolicies); null:
  // the first of ours the PLC offers.
  const SecurePolicySuite* security_policy = nullptr;
  // Secure session: the file (PEM or DER) of the PLC certificate the
  // selected endpoint's must be; empty: the pin file (server_trust.h).
  std::string server_certificate_file;
  // Secure session: the gateway's one pin file, and the one an earlier
  // version kept in the working directory, adopted by NewOpcuaClient when
  // the pin file does not exist yet (empty: none).
  std::string pin_file = SystemPaths().TrustedPlcCertificateFile();
  std::string earlier_pin_file = "./trusted-plc.pem";
  // Secure session: called at most once with the refusal when the PLC
  // presents a certificate other than the trusted one (ServerTrust::Check),
  // or lists endpoints in its CreateSession answer that differ from its
  // endpoint query (CheckSessionEndpoints): at the start, on the calling
  // thread just before NewOpcuaClient returns the same error; or when the
  // session is repaired, on the client's event loop, which goes on trying
  // without ever activating a session with that server.
  std::function<void(const Error&)> on_untrusted_server;
  // Where the client's lines go (client_log.h): the connection attempts,
  // losses and repairs, writes, the subscriptions' errors, the trust. None
  // by default.
  ClientLog log;
};

class OpcuaClient {
 public:
  // Close().
  ~OpcuaClient();
  OpcuaClient(const OpcuaClient&) = delete;
  OpcuaClient& operator=(const OpcuaClient&) = delete;

  // ReadNodeValues on the session (node_io.h).
  Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& node_ids);
  // WriteNodeValue on the session (node_io.h).
  Result<uint32_t> WriteValue(const std::string& node_id, const Variant& value);
  // The Read service as it is, for any attribute: one result per item, each
  // with its own status (the error only when there is no usable answer).
  Result<ReadResponse> Read(ReadRequest request);

  // Subscribes to the value changes of `node_id` and hands each message to
  // `callback` on the subscription's callback thread, one at a time, in the
  // server's order (data_change.h: a value, an error, a resync first of all
  // and after each repair of the session, a wake-up the callback asked for
  // with Subscription::WakeUpAt). Returns once subscribed, or the error of
  // the subscribe. The subscription lasts until Close.
  Status MonitorNode(const std::string& node_id, DataChangeCallback callback);

  // The shutdown close: stops the keep-alive and the publishing, joins the
  // subscriptions' callback threads, closes the session (deleting its
  // subscriptions on the server), the secure channel and the connection,
  // and joins the event loop. A call in progress on another thread fails. The
  // outcome is not reported. Idempotent; not to be called from a callback
  // of the client.
  void Close();
  // For a stop that cannot wait: every request in flight fails at once and
  // no other is sent (Session::Abort); the server is not told, and ends the
  // session at its timeout. Close follows. Any thread, a callback's too.
  void Abort();

  // Whether the session is usable now (false while a repair is in progress
  // and after Close).
  bool connected() const;

 private:
  friend Result<std::unique_ptr<OpcuaClient>> NewOpcuaClient(OpcuaClientOptions options);
  friend Result<std::unique_ptr<OpcuaClient>> ConnectOnce(
      const OpcuaClientOptions& options, const std::vector<EndpointDescription>& endpoints,
      const std::string& key_dir);
  OpcuaClient(std::unique_ptr<Session> session,
              std::unique_ptr<SessionSubscriptions> subscriptions);
  // The read of the server's current time every `interval`; each success goes
  // to `on_success`, the first failure to `on_failure` (unless Close came
  // first).
  void StartKeepAlive(std::chrono::milliseconds interval, std::function<void()> on_success,
                      std::function<void(const Error&)> on_failure);

  // Each owned here alone; destroyed in reverse order after Close.
  const std::unique_ptr<Session> session_;
  const std::unique_ptr<SessionSubscriptions> subscriptions_;  // made for *session_
  std::unique_ptr<KeepAlive> keep_alive_;                      // declared last: stopped first
};

// Blocks the calling thread until the server at options.endpoint_url has
// accepted the session, logging "Connecting to OPCUA" before each attempt, the
// failure as a warning, and "OPCUA connected" (with the session timeout when
// the server revised ours). A secure session first loads
// the trusted certificate (server_trust.h), runs the start-up steps of
// secure_start.h and judges the selected endpoint's certificate, whatever its
// key, before it connects; an endpoint query that fails, like a failed
// connection, is logged and tried again. After the first successful session
// with nothing trusted yet it keeps the certificate and logs "PLC certificate
// is now trusted (kept in <file>): " and its description
// (DescribeServerCertificate). Errors, whose message is the text of the fatal
// line that ends the process: a configured or pinned certificate that cannot
// be read, no suitable endpoint, a failed key generation, the refusal of an
// untrusted certificate (at the start or before a later attempt), and a
// CreateSession answer whose endpoints differ from the endpoint query
// (CheckSessionEndpoints; the attempt's session is closed first). When
// options.stop gives up, the error is kConnectGivenUp, of kind kCancelled.
Result<std::unique_ptr<OpcuaClient>> NewOpcuaClient(OpcuaClientOptions options);

// The message of NewOpcuaClient's error when options.stop gave up.
inline constexpr char kConnectGivenUp[] = "connecting to OPCUA given up: the service is stopping";

// The server's endpoints, asked for once over a short-lived plain connection
// that is closed again; within `timeout` (name resolution, connection and
// answer each).
Result<std::vector<EndpointDescription>> QueryEndpoints(const std::string& endpoint_url,
                                                        std::chrono::milliseconds timeout);

// The endpoint of `endpoints` that a secure session with
// options.security_policy selects (secure_start.h, SelectSecureEndpoint).
// Error: "Failed to find suitable endpoint", and what the server offers when
// a required policy is missing.
Result<EndpointDescription> ChooseSecureEndpoint(const OpcuaClientOptions& options,
                                                 const std::vector<EndpointDescription>& endpoints);

// Whether the commissioning check may open a secure session to `presented`:
// OK for the configured certificate (options.server_certificate_file) or
// the one pinned in options.pin_file; else ServerTrust::Check's refusal,
// the error of loading what is trusted (server_trust.h), or, when nothing is
// trusted yet, "no PLC certificate is trusted yet (...)": the check never
// trusts on first use.
Status JudgeServerCertificate(const OpcuaClientOptions& options,
                              const ServerCertificateInfo& presented);

// One attempt at the session of `options`, on the endpoint of the answer
// `endpoints` (from QueryEndpoints) that ChooseSecureEndpoint gives: a plain
// session logs in anonymously; a secure one makes its key pair in `key_dir`
// and judges the endpoint's certificate (JudgeServerCertificate) before it
// sends anything to the server, so that a refused or unjudged server gets
// no session and no password, and the session's endpoints before it sends
// the password (CheckSessionEndpoints). Every step waits options.request_timeout at most; nothing
// is retried, no keep-alive runs and no certificate is pinned. Errors: of the choice, the
// judgement, the key pair, or the connection.
Result<std::unique_ptr<OpcuaClient>> ConnectOnce(const OpcuaClientOptions& options,
                                                 const std::vector<EndpointDescription>& endpoints,
                                                 const std::string& key_dir);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_
