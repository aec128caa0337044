// UploadPoints against the local cloud stub.
#include "delivery/upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/cloud_test.h"
#include "point/point_json.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

using fl::log::Level;

point::DataPoint Sample(double value) {
  point::DataPoint p;
  p.measurement = "logFeeding";
  p.time = "2024-05-01T12:34:56Z";
  p.value = value;
  p.tags = {{"feederName", "F<1>"}};
  p.fields = point::PointFields{{"liquidVolume", 0}};
  return p;
}

using UploadTest = CloudTest;

TEST_F(UploadTest, OneRequestWithUrlHeadersAndBodyAsWritten) {
  const std::vector<point::DataPoint> points = {Sample(57), Sample(-5)};
  ASSERT_TRUE(UploadPoints(http_, account_, points).ok());

  std::vector<nlohmann::json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const nlohmann::json& request = uploads[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/v1/livedata/gw-7/values");
  EXPECT_EQ(request["body"], point::EncodePoints(points).value());
  const nlohmann::json& headers = request["headers"];
  EXPECT_EQ(headers["authorization"], "Bearer secret-token");
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["content-length"], std::to_string(point::EncodePoints(points)->size()));
  EXPECT_FALSE(headers.contains("transfer-encoding"));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(UploadTest, EmptyListMakesNoRequest) {
  EXPECT_TRUE(UploadPoints(http_, account_, {}).ok());
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(UploadTest, BaseUrlAndClientIdAreInsertedVerbatim) {
  account_.base_url = stub_.base_url() + "/";
  account_.client_id = "a%2Fb";
  ASSERT_TRUE(UploadPoints(http_, account_, {Sample(1)}).ok());
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0]["path"], "/v1//livedata/a%2Fb/values");
}

// Each answer judged, with the kind of error the backlog acts on: refused
// (the points are judged), unavailable (the way did not carry the request:
// smaller batches), other.
TEST_F(UploadTest, AnswerJudgement) {
  using K = ErrorKind;
  const struct {
    int status;
    std::string body;
    std::string error;  // empty: accepted
    ErrorKind kind = K::kOther;
  } cases[] = {
      {200, R"([{"success":true}])", ""},
      {200, R"([{"success":false}])", "tarvo api returned unsuccessful payload", K::kRefused},
      {200, R"([{}])", "tarvo api returned unsuccessful payload", K::kRefused},
      {200, R"([{"success":true},{"success":false}])", ""},
      {200, R"([{"success":false},{"success":true}])", "tarvo api returned unsuccessful payload",
       K::kRefused},
      {200, R"({"success":false})", ""},
      {200, R"([])", ""},
      {200, "", ""},
      {200, "not JSON at all", ""},
      {200, "null", ""},
      {200, R"([{"Success":true}])", ""},
      {200, R"([{"success":"true"}])", "tarvo api returned unsuccessful payload", K::kRefused},
      {200, R"([1])", "tarvo api returned unsuccessful payload", K::kRefused},
      {201, R"([{"success":true}])", "tarvo api returned status 201 Created"},
      {204, "", "tarvo api returned status 204 No Content"},
      {400, "", "tarvo api returned status 400 Bad Request", K::kRefused},
      {413, "", "tarvo api returned status 413 Payload Too Large", K::kRefused},
      {422, "", "tarvo api returned status 422 Unprocessable Entity", K::kRefused},
      {401, "", "tarvo api returned status 401 Unauthorized"},
      {429, "", "tarvo api returned status 429 Too Many Requests"},
      {500, "", "tarvo api returned status 500 Internal Server Error"},
      {502, "", "tarvo api returned status 502 Bad Gateway", K::kUnavailable},
      {503, "down", "tarvo api returned status 503 Service Unavailable", K::kUnavailable},
      {504, "", "tarvo api returned status 504 Gateway Timeout", K::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    AnswerUploads(c.status, c.body);
    testing::LogCapture log;
    Status status = UploadPoints(http_, account_, {Sample(1)});
    EXPECT_EQ(status.message(), c.error);
    if (!status.ok()) {
      EXPECT_EQ(status.error().kind(), c.kind);
    }

    std::vector<testing::LoggedLine> expected;
    if (c.status != 200) {
      expected.push_back(
          {Level::kInfo, "Error sending data to Tarvo-API: " + c.error.substr(26), true});
    } else if (!c.error.empty()) {
      expected.push_back({Level::kInfo, "Error sending data to Tarvo-API: " + c.body, false});
    }
    EXPECT_EQ(log.Lines(), expected);
  }
}

TEST_F(UploadTest, UnreachableCloudIsAnErrorOfTheRequest) {
  account_.base_url = "http://127.0.0.1:" + std::to_string(fl::testing::FreePort()) + "/v1";
  Status status = UploadPoints(http_, account_, {Sample(1)});
  ASSERT_FALSE(status.ok());
  std::vector<testing::LoggedLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (testing::LoggedLine{Level::kInfo,
                                           "Error creating request: " + status.message(), true}));
}

TEST_F(UploadTest, MalformedBaseUrlIsAnErrorOfTheRequest) {
  account_.base_url = "::not a url";
  Status status = UploadPoints(http_, account_, {Sample(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(log_.Lines(),
            (std::vector<testing::LoggedLine>{
                {Level::kInfo, "Error creating request: " + status.message(), true}}));
}

TEST_F(UploadTest, SilentCloudIsGivenUpAtTheBound) {
  AnswerUploads(200, "", 1, {{"hang", true}});
  Status status = UploadPoints(http_, account_, {Sample(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().IsUnavailable());
  EXPECT_EQ(log_.Lines(),
            (std::vector<testing::LoggedLine>{
                {Level::kInfo, "Error creating request: " + status.message(), true}}));
  // A bound of the upload's own.
  AnswerUploads(200, "", 1, {{"hang", true}});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(UploadPoints(http_, account_, {Sample(1)}, std::chrono::milliseconds(300)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kTestBound);
}

TEST_F(UploadTest, UnreadableAnswerBodyIsAFailedUpload) {
  AnswerUploads(200, R"([{"success":true}])", 1, {{"cutBody", true}});
  Status status = UploadPoints(http_, account_, {Sample(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("reading answer body: ", 0), 0u) << status.message();
  std::vector<testing::LoggedLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_FALSE(lines[0].api);
  EXPECT_EQ(lines[0].message.rfind("Error reading body: ", 0), 0u) << lines[0].message;
}

TEST_F(UploadTest, OneConnectionServesSeveralUploads) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UploadPoints(http_, account_, {Sample(i)}).ok());
  std::vector<nlohmann::json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1]["remotePort"], uploads[0]["remotePort"]);
  EXPECT_EQ(uploads[2]["remotePort"], uploads[0]["remotePort"]);
}

// A refusal that carries a byte which is not UTF-8 is still a refusal: the
// answer is read with the byte replaced, not thrown away as unreadable.
TEST(RefusedByCloudTest, InvalidUtf8InARefusalStillRefuses) {
  EXPECT_TRUE(RefusedByCloud("[{\"success\":false,\"why\":\"\xff\"}]"));
  EXPECT_FALSE(RefusedByCloud("[{\"success\":true,\"why\":\"\xff\"}]"));
}

TEST(UploadTlsTest, UploadsOverHttps) {
  fl::testing::CloudStub stub(/*tls=*/true);
  const CloudAccount account = {stub.base_url(), "gw-7", "secret-token"};
  net::HttpClient trusting(net::HttpClientOptions{.ca_file = stub.ca_file()});
  net::HttpClient untrusting;
  EXPECT_TRUE(UploadPoints(trusting, account, {Sample(1)}).ok());
  EXPECT_FALSE(UploadPoints(untrusting, account, {Sample(1)}).ok());
}

}  // namespace
}  // namespace fl::delivery
