// A fixture for tests that deliver to the local cloud stub: the stub, the
// settings pointed at it (restored afterwards), a cloud client with short
// bounds, and a capture of the shared logger.
#ifndef FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_
#define FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/global_config.h"
#include "delivery/log_capture.h"
#include "net/http_client.h"
#include "testing/cloud_stub.h"

namespace fl::delivery {

class CloudTest : public ::testing::Test {
 protected:
  // The bound on a whole exchange of `http_`.
  static constexpr std::chrono::milliseconds kTestBound{1500};

  CloudTest();
  ~CloudTest() override;

  // The next `times` uploads get this answer; `extra` members are added to the
  // stub's rule (for example {"hang":true}).
  void AnswerUploads(int status, const std::string& body, int times = 1,
                     const nlohmann::json& extra = nlohmann::json::object());
  // The live-data uploads the stub received, oldest first.
  std::vector<nlohmann::json> Uploads();
  // Their bodies, each read as JSON.
  std::vector<nlohmann::json> UploadedBodies();

  fl::testing::CloudStub stub_;
  net::HttpClient http_;
  LogCapture log_;

 private:
  config::GlobalConfig saved_config_;
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_TESTS_DELIVERY_CLOUD_TEST_H_
