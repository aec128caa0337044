#include "delivery/upload.h"

#include <utility>

#include "common/strings.h"
#include "delivery/json_reader.h"
#include "delivery/point_json.h"
#include "log/logger.h"

namespace fl::delivery {
namespace {

// The longest upload answer read. The cloud answers with a short JSON array
// (at most one small object per point, some 20 KiB for a batch of 1000); a
// longer answer is a fault of the cloud and counts as not delivered.
constexpr size_t kMaxAnswerBytes = 256 * 1024;

}  // namespace

bool RefusedByCloud(const std::string& body) {
  Result<nlohmann::ordered_json> answer = ReadJson<nlohmann::ordered_json>(body);
  if (!answer.ok() || !answer->is_array() || answer->empty()) return false;
  const nlohmann::ordered_json& first = answer->front();
  bool success = false;
  if (first.is_object()) {
    for (const auto& [key, member] : first.items()) {
      if (ToLower(key) == "success" && member.is_boolean()) success = member.get<bool>();
    }
  }
  return !success;
}

Status UploadPoints(net::HttpClient& http, const CloudAccount& account,
                    const std::vector<DataPoint>& points) {
  if (points.empty()) return OkStatus();

  Result<std::string> body = EncodePoints(points);
  if (!body.ok()) {
    log::LogDefault().Info(StrCat("Error creating request: ", body.error().message()));
    return body.error();
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = StrCat(account.base_url, "/livedata/", account.client_id, "/values");
  request.headers = {{"Authorization", StrCat("Bearer ", account.token)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body).value();
  request.max_body_bytes = kMaxAnswerBytes;

  Result<net::HttpResponse> response = http.Do(request);
  if (!response.ok()) {
    log::LogDefault().Info(StrCat("Error creating request: ", response.error().message()));
    return response.error();
  }
  if (response->status_code != 200) {
    log::LogDefault().Info(StrCat("Error sending data to Tarvo-API: ", response->status_text));
    return Error(StrCat("tarvo api returned status ", response->status_text));
  }
  if (response->body_error.has_value()) {
    // The cloud's verdict is unknown: the points count as not delivered and
    // go to the point buffer.
    log::Log().Error(StrCat("Error reading body: ", response->body_error->message()));
    return Error::Wrap("reading answer body: ", *response->body_error);
  }
  if (RefusedByCloud(response->body)) {
    log::Log().Info(StrCat("Error sending data to Tarvo-API: ", response->body));
    return Error("tarvo api returned unsuccessful payload");
  }
  return OkStatus();
}

}  // namespace fl::delivery
