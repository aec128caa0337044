// HTTP(S) client over libcurl, used for every cloud request (substrate list,
// live-data upload) and by the error-report client.
//
// One try per request but a GET: the client never sends it twice by itself.
// libcurl sends a request again on a new connection when a reused one closes
// without an answer, which it cannot tell from a server that read the
// request and then closed the connection; for such a request that new
// connection is refused once the request went out, and the exchange fails
// without an answer (kUnavailable). A request that never went out, on a
// connection found closed first, goes out once on a new one. Requests but a
// GET use HTTP/1.1, which has no stream that libcurl would open again. Every
// repeat of an upload is its caller's own. (A GET may be sent again: it
// changes nothing.)
//
// Connections are pooled per HttpClient and reused by later requests; a
// connection idle for more than 90 s is not reused but closed by the next
// request. Proxies come from the usual environment variables (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, no_proxy). Redirects are not followed:
// a 3xx status is an answer like any other. The server's certificate and name
// are verified; SSL_CERT_FILE and SSL_CERT_DIR name another trust store when
// set. An HttpClient may be used from several threads; requests on one client run
// one at a time.
#ifndef FEEDING_LOGGER_NET_HTTP_CLIENT_H_
#define FEEDING_LOGGER_NET_HTTP_CLIENT_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/version.h"

namespace fl::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;   // used verbatim
  Headers headers;   // added to the client's usual ones
  std::string body;  // sent with its Content-Length by every method but GET
  // Bound on the whole exchange; the client's total_timeout when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Bound on the answer body after decompression; the client's max_body_bytes
  // when unset.
  std::optional<size_t> max_body_bytes;
};

struct HttpResponse {
  int status_code = 0;
  std::string status_text;  // code and reason phrase, for example "404 Not Found"
  Headers headers;          // names lower-cased, in arrival order
  std::string body;         // decompressed when the server sent gzip
  // Set when the status line and headers arrived but the body could not be read
  // to its end, or was longer than the bound; `body` then holds what arrived
  // (at most the bound).
  std::optional<Error> body_error;

  // The first header of that (lower-case) name, or empty text.
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};  // TCP connection
  std::chrono::milliseconds tls_timeout{10000};      // TLS handshake after the TCP connection
  // The whole exchange: connection, request, answer, reading and decompressing
  // the body.
  std::chrono::milliseconds total_timeout{30000};
  // The longest answer body taken, counted after decompression; a longer one is
  // cut off there and reported as a body error, so a huge, endless or highly
  // compressed answer costs neither memory nor time beyond it.
  size_t max_body_bytes = 1 << 20;
  std::string user_agent = kClientName;
  // A PEM file of trusted certificates to use instead of SSL_CERT_FILE and the
  // system's store; empty for those.
  std::string ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the answer. An error means no answer
  // arrived: the URL is malformed, or name resolution, connection, TLS or the
  // exchange failed or took too long. Any status code counts as an answer.
  // The error is of kind kUnavailable when the connection (and TLS) stood but
  // the exchange did not end: no answer within the bound, or a connection that
  // broke off before the answer (a slow or narrow link, a proxy that drops
  // large bodies); kCancelled after Cancel.
  Result<HttpResponse> Do(const HttpRequest& request) LOCKS_EXCLUDED(mu_);

  // Cuts the exchange in progress short (within about a second) and fails
  // every later request at once, without an answer (errors of kind
  // kCancelled): for a stop that must not wait for a slow server. Any thread
  // may call it; there is no way back.
  void Cancel() { cancelled_.store(true); }

 private:
  struct Impl;
  std::atomic<bool> cancelled_{false};
  Mutex mu_;  // one request at a time on the pooled handle
  const std::unique_ptr<Impl> impl_ PT_GUARDED_BY(mu_);
  HttpClientOptions options_;
};

// The standard reason phrase of an HTTP status code ("Not Found"), or empty.
std::string_view ReasonPhrase(int status_code);

}  // namespace fl::net

#endif  // FEEDING_LOGGER_NET_HTTP_CLIENT_H_
