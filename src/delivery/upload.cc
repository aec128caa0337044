#include "delivery/upload.h"

#include <utility>

#include "common/strings.h"
#include "log/logger.h"
#include "net/cloud_api.h"
#include "point/point_json.h"

namespace fl::delivery {
namespace {

// Answers that judge the request itself: sending the same points again gets
// the same answer. Every other status (401 and 403 for a token being mended,
// 404 for a client id, 408, 429, 5xx) may change, so those points wait.
bool IsFinalStatus(int code) { return code == 400 || code == 413 || code == 422; }

// A gateway between us and the cloud answered for it: the way did not carry
// the request (too large for a slow link, a proxy's limit, a cloud not there).
bool IsGatewayStatus(int code) { return code == 502 || code == 503 || code == 504; }

ErrorKind StatusKind(int code) {
  if (IsFinalStatus(code)) return ErrorKind::kRefused;
  if (IsGatewayStatus(code)) return ErrorKind::kUnavailable;
  return ErrorKind::kOther;
}

}  // namespace

bool RefusedByCloud(const std::string& body) {
  Result<nlohmann::ordered_json> answer = net::CloudApi::ParseJson(body);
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
                    const std::vector<point::DataPoint>& points,
                    std::optional<std::chrono::milliseconds> timeout) {
  if (points.empty()) return OkStatus();

  Result<std::string> body = point::EncodePoints(points);
  if (!body.ok()) {
    log::LogDefault().Info(StrCat("Error creating request: ", body.error().message()));
    return body.error();
  }
  using Rung = net::CloudAnswer::Rung;
  net::CloudAnswer answer =
      net::CloudApi(http, account).PostLiveData(std::move(body).value(), timeout);
  if (answer.rung == Rung::kNoAnswer) {
    log::LogDefault().Info(StrCat("Error creating request: ", answer.error->message()));
    return *answer.error;
  }
  if (answer.rung == Rung::kStatus) {
    log::LogDefault().Info(StrCat("Error sending data to Tarvo-API: ", answer.status_text));
    return Error(StatusKind(answer.status_code),
                 StrCat("tarvo api returned status ", answer.status_text));
  }
  if (answer.rung == Rung::kUnreadable) {
    // The cloud's verdict is unknown: the points count as not delivered and
    // go to the point buffer.
    log::Log().Error(StrCat("Error reading body: ", answer.error->message()));
    return Error::Wrap("reading answer body: ", *answer.error);
  }
  if (RefusedByCloud(answer.body)) {
    log::Log().Info(StrCat("Error sending data to Tarvo-API: ", answer.body));
    return Error(ErrorKind::kRefused, "tarvo api returned unsuccessful payload");
  }
  return OkStatus();
}

}  // namespace fl::delivery
