// A fixture for tests that deliver to the local cloud stub: the stub, an
// account pointed at it, a cloud client with short bounds, and a capture of
// the shared logger.
#ifndef FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_
#define FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "net/http_client.h"
#include "testing/cloud_stub.h"
#include "testing/log_capture.h"

namespace fl::delivery {

// The live-data uploads `stub` received, oldest first, as the stub recorded
// them (method, path, headers, body, remotePort).
std::vector<nlohmann::json> LiveDataUploads(fl::testing::CloudStub& stub);

// The bodies of those uploads, each read as JSON.
std::vector<nlohmann::json> LiveDataBodies(fl::testing::CloudStub& stub);

class CloudTest : public ::testing::Test {
 protected:
  // The bound on a whole exchange of `http_`.
  static constexpr std::chrono::milliseconds kTestBound{1500};

  CloudTest();

  // The next `times` uploads get this answer; `extra` members are added to the
  // stub's rule (for example {"hang":true}).
  void AnswerUploads(int status, const std::string& body, int times = 1,
                     const nlohmann::json& extra = nlohmann::json::object());
  std::vector<nlohmann::json> Uploads() { return LiveDataUploads(stub_); }
  std::vector<nlohmann::json> UploadedBodies() { return LiveDataBodies(stub_); }

  fl::testing::CloudStub stub_;
  CloudAccount account_;  // the stub's base URL, client "gw-7", token "secret-token"
  net::HttpClient http_;
  testing::LogCapture log_;
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_
