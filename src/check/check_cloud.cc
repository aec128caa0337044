#include "check/check_cloud.h"

#include <string>

#include "common/strings.h"
#include "net/cloud_api.h"
#include "net/http_client.h"

namespace fl::check {
namespace {

// What an answer other than 200 to the substrate-list request says.
std::string StatusAdvice(int status_code) {
  if (status_code == 401 || status_code == 403) {
    return "token or client id refused; check tarvo_api_token and tarvo_client_id";
  }
  if (status_code == 404) {
    return "no such endpoint; check tarvo_api_connection_string (the base URL ends in /v1) "
           "and tarvo_client_id";
  }
  if (status_code >= 300 && status_code < 400) {
    return "the base URL redirects elsewhere (redirects are not followed); put the final URL "
           "into tarvo_api_connection_string";
  }
  if (status_code >= 500) return "the cloud API has a fault; try again later";
  return "not an answer of the cloud API; check tarvo_api_connection_string";
}

}  // namespace

void CheckCloud(const CloudCheckOptions& options, CheckReport* report) {
  const CloudAccount& account = options.account;
  const std::string& base = account.base_url;
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    report->Fail("cloud connection",
                 StrCat("'", base, "' is not an http(s) URL; mend tarvo_api_connection_string"));
    return;
  }
  net::HttpClient http(net::HttpClientOptions{.connect_timeout = options.connect_timeout,
                                              .tls_timeout = options.connect_timeout,
                                              .total_timeout = options.total_timeout});
  net::CloudApi api(http, account, {.substrate_list_timeout = options.total_timeout});
  net::CloudAnswer answer = api.FetchSubstrateList();
  if (answer.rung == net::CloudAnswer::Rung::kNoAnswer) {
    report->Fail("cloud connection",
                 StrCat(base, ": no answer: ", answer.error->message(),
                        "; check tarvo_api_connection_string, name resolution, the network "
                        "(proxy) and the gateway's trust store"));
    return;
  }
  report->Pass("cloud connection",
               StrCat(base, " answers",
                      base.starts_with("https://") ? " (TLS certificate verified)"
                                                   : " (plain HTTP: not encrypted)"));

  if (account.client_id.empty() || account.token.empty()) {
    report->Fail("cloud credentials",
                 StrCat(account.client_id.empty() ? "tarvo_client_id" : "tarvo_api_token",
                        " is not set; set it in the settings file or the environment"));
    return;
  }
  switch (answer.rung) {
    case net::CloudAnswer::Rung::kStatus:
      report->Fail("cloud credentials",
                   StrCat("the substrate-list request was answered ", answer.status_text, ": ",
                          StatusAdvice(answer.status_code)));
      return;
    case net::CloudAnswer::Rung::kUnreadable:
      report->Fail("cloud credentials",
                   StrCat("accepted (200), but the answer broke off: ", answer.error->message(),
                          "; check the network (proxy) and try again"));
      return;
    default:
      break;
  }
  Result<nlohmann::ordered_json> list = net::CloudApi::ParseJson(answer.body);
  std::string substrates = list.ok() && list->is_array()
                               ? StrCat(list->size(), " substrates in the list")
                               : std::string("the answer holds no substrate list");
  report->Pass("cloud credentials",
               StrCat("client id '", account.client_id, "' and token accepted (", substrates, ")"));
}

}  // namespace fl::check
