// The live-data upload: the only place where points leave the gateway.
#ifndef FEEDING_LOGGER_DELIVERY_UPLOAD_H_
#define FEEDING_LOGGER_DELIVERY_UPLOAD_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "net/http_client.h"
#include "point/data_point.h"

namespace fl::delivery {

// Posts `points` as one JSON array to "<base URL>/livedata/<client id>/values"
// (both of `account`, inserted verbatim) with "Authorization: Bearer <token>" and
// "Content-Type: application/json". An empty list makes no request.
//
// Success means the cloud answered 200 and did not refuse the points: a body
// that is a non-empty JSON array whose first element is not an object with a
// "success" member (any letter case) holding true is a refusal; any other body
// (empty, not JSON, null, an object, an empty array) is acceptance.
// Any error means the points count as not delivered, though the cloud may have
// received them. The error's kind tells what the answer says:
//   kRefused      the cloud judged these points (a "success" other than true,
//                 or status 400, 413 or 422): sent again now they would most
//                 likely be refused again, though a cloud being mended may
//                 take them later;
//   kUnavailable  the way to the cloud did not carry this request now: a
//                 gateway's status (502, 503, 504), no answer within the
//                 bound, or a connection that broke off before the answer;
//                 a smaller request may get through;
//   others        anything else that may pass (401, 403, 404, 429, 500, no
//                 connection).
// Blocks the calling thread for at most `timeout` (unset: the client's total
// bound); sends the request once and never retries. Log lines are written at
// info level, except an answer body that cannot be read to its end, which is
// logged at error level.
Status UploadPoints(net::HttpClient& http, const CloudAccount& account,
                    const std::vector<point::DataPoint>& points,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Whether an answer body with status 200 refuses the points: a JSON array
// whose first element is not an object with "success" (letter case ignored;
// the last such member holding a boolean counts) holding true.
bool RefusedByCloud(const std::string& body);

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_UPLOAD_H_
