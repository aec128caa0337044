// The cloud API as the gateway uses it: one account (base URL, client id,
// bearer token) and its two endpoints.
//
//   FetchSubstrateList  GET  "<base>/feeding/substrate?clientId=<id>"
//   PostLiveData        POST "<base>/livedata/<id>/values" (application/json)
//
// Both insert the base URL and the client id verbatim (no escaping, no slash
// handling) and send "Authorization: Bearer <token>"; the token goes into that
// header only and into no error text or log line. Each endpoint has its own
// bound on the answer body. Both run the same answer ladder and stop at its
// first failing rung: no answer, a status other than 200, a body that could
// not be read to its end; past it the body is the caller's. Nothing is
// logged here: the callers word their own lines.
//
// A CloudApi borrows its HttpClient (which must outlive it) and is used from
// one thread at a time, like the client.
#ifndef FEEDING_LOGGER_NET_CLOUD_API_H_
#define FEEDING_LOGGER_NET_CLOUD_API_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/cloud_account.h"
#include "common/error.h"
#include "net/http_client.h"

namespace fl::net {

// Where an exchange with the cloud ended.
struct CloudAnswer {
  enum class Rung {
    kNoAnswer,    // `error`: malformed URL, name resolution, connection, TLS, timeout
    kStatus,      // the status was not 200: `status_code`, `status_text`
    kUnreadable,  // 200, but `error`: the body broke off or passed the bound
    kBody,        // 200 and the whole `body`
  };
  Rung rung = Rung::kNoAnswer;
  std::optional<Error> error;
  int status_code = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// How long one substrate-list request of the service may take in all
// (connection, TLS and answer) before it is given up and reported like a
// network failure. The PLC handshake of a feeding waits for it.
inline constexpr std::chrono::seconds kSubstrateListTimeout{10};

struct CloudApiOptions {
  // The bound of one substrate-list request; a live-data post takes the
  // HttpClient's own total bound.
  std::chrono::milliseconds substrate_list_timeout = kSubstrateListTimeout;
};

class CloudApi {
 public:
  CloudApi(HttpClient& http, CloudAccount account, CloudApiOptions options = {});

  // The substrate list; answers longer than kMaxSubstrateListBytes are unreadable.
  CloudAnswer FetchSubstrateList();

  // Posts `json_body` (a JSON array of points), once (http_client.h: one
  // try per request), within `timeout` or, when unset, the HttpClient's own
  // total bound; answers longer than kMaxLiveDataAnswerBytes are unreadable.
  CloudAnswer PostLiveData(std::string json_body,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The one way answer bodies are read as JSON: the whole text as one value,
  // members in document order, bytes that are not valid UTF-8 read as U+FFFD.
  static Result<nlohmann::ordered_json> ParseJson(std::string_view body);

  const CloudAccount& account() const { return account_; }

  // Room for over 1000 substrates (some 150 bytes of JSON each) where a plant
  // uses tens. A list file written from it stays within kMaxSubstrateFileBytes:
  // a substrate takes no more room in the file than twice its JSON text.
  static constexpr size_t kMaxSubstrateListBytes = 192 * 1024;
  // The cloud answers an upload with a short JSON array (at most one small
  // object per point, some 20 KiB for a batch of 1000); a longer answer is a
  // fault of the cloud.
  static constexpr size_t kMaxLiveDataAnswerBytes = 256 * 1024;

 private:
  CloudAnswer Exchange(HttpRequest request);

  HttpClient& http_;
  const CloudAccount account_;
  const CloudApiOptions options_;
};

}  // namespace fl::net

#endif  // FEEDING_LOGGER_NET_CLOUD_API_H_
