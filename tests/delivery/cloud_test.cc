/*
 * Turns a test's canned answers into JSON rules for the stub and reads its request record back
 * afresh on each call.
 */
#include "delivery/cloud_test.h"

namespace fl::delivery {

// stub_ is declared before account_, so it is already running its constructor's result when
// base_url() is read.
CloudTest::CloudTest()
    : account_{stub_.base_url(), "gw-7", "secret-token"},
      http_(net::HttpClientOptions{.total_timeout = kTestBound}) {}

void CloudTest::AnswerUploads(int status, const std::string& body, int times,
                              const nlohmann::json& extra) {
  nlohmann::json rule = {{"method", "POST"},
                         {"pathPrefix", "/v1/livedata"},
                         {"status", status},
                         {"body", body},
                         {"times", times}};
  // Equal keys are overwritten, so {"times", 3} in extra beats times = 1.
  rule.update(extra);
  stub_.Respond(rule.dump());
}

std::vector<nlohmann::json> LiveDataUploads(fl::testing::CloudStub& stub) {
  std::vector<nlohmann::json> uploads;
  for (const nlohmann::json& request : nlohmann::json::parse(stub.Requests())) {
    if (request["path"].get<std::string>().find("/livedata/") != std::string::npos)
      uploads.push_back(request);
  }
  return uploads;
}

std::vector<nlohmann::json> LiveDataBodies(fl::testing::CloudStub& stub) {
  std::vector<nlohmann::json> bodies;
  for (const nlohmann::json& upload : LiveDataUploads(stub)) {
    // The recorded body is a string holding JSON, hence the second parse; malformed text throws.
    bodies.push_back(nlohmann::json::parse(upload["body"].get<std::string>()));
  }
  return bodies;
}

}  // namespace fl::delivery
