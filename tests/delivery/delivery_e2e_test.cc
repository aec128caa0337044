// The service binary in test mode delivering to the local cloud stub, with
// isolated system paths and the point buffer in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "delivery/cloud_test.h"
#include "point/test_points.h"
#include "store/point_buffer.h"
#include "testing/cloud_stub.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

using namespace std::chrono_literals;
using fl::testing::IsolatedService;
using fl::testing::WaitUntil;

class DeliveryE2eTest : public ::testing::Test {
 protected:
  std::string BufferDir() const { return svc_.root() + "/buffer"; }

  void StartService() {
    svc_.Start({{"TEST_MODE", "1"},
                {"TARVO_API_CONNECTION_STRING", stub_.base_url()},
                {"TARVO_CLIENT_ID", "gw-e2e"},
                {"TARVO_FEEDING_LOGGER_STORAGE_PATH", BufferDir()}});
  }
  std::string Stderr() { return svc_.process().Stderr(); }
  bool WaitForUploads(size_t n) {
    return WaitUntil([&] { return LiveDataUploads(stub_).size() >= n; }, 20s);
  }
  // Interrupts the service and checks that it shut down in order.
  void Stop() {
    svc_.process().Signal(SIGINT);
    std::optional<fl::testing::ExitInfo> exit = svc_.process().Wait(20s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
  }
  void FillBuffer(int count) {
    ASSERT_TRUE(store::PointBuffer::Open(BufferDir())
                    .value()
                    ->SavePoints(point::BacklogPoints(count))
                    .ok());
  }

  fl::testing::CloudStub stub_;
  IsolatedService svc_;
};

TEST_F(DeliveryE2eTest, FeedingsReachTheCloudOrTheBufferUntilItIsBack) {
  StartService();
  ASSERT_TRUE(WaitForUploads(1)) << Stderr();
  std::vector<nlohmann::json> bodies = LiveDataBodies(stub_);
  ASSERT_EQ(bodies[0].size(), 1u);
  EXPECT_EQ(bodies[0][0]["measurement"], "logFeeding");
  EXPECT_EQ(LiveDataUploads(stub_)[0]["path"], "/v1/livedata/gw-e2e/values");
  std::string err = Stderr();
  EXPECT_LT(err.find("msg=\"Starting SubstrateDeliveryTarvoApi...\""),
            err.find("msg=\"Sending data to Tarvo-API..., 0 points\""));
  EXPECT_LT(err.find("msg=\"Sending data to Tarvo-API..., 0 points\""),
            err.find("Starting log feeding watcher..."));
  EXPECT_NE(err.find("msg=\"Point: [{logFeeding "), std::string::npos) << err;

  // The cloud fails: the feedings are buffered and still succeed.
  stub_.Respond(testing::CloudStub::kRefuseUploads);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return testing::CountOf(Stderr(), "Saving points to the point buffer..., 1 points") >= 2;
      },
      20s))
      << Stderr();
  EXPECT_EQ(testing::CountOf(Stderr(), "Error handling generated test feeding point"), 0u);

  // The cloud is back: the next feeding is followed by the buffered points.
  stub_.ClearRules();
  ASSERT_TRUE(WaitUntil(
      [&] { return Stderr().find("Sending buffered data to Tarvo-API...") != std::string::npos; },
      20s))
      << Stderr();
  ASSERT_TRUE(WaitUntil(
      [&] {
        bodies = LiveDataBodies(stub_);
        return !bodies.empty() && bodies.back().size() >= 2;
      },
      10s));
  const size_t n = bodies.size();
  const size_t refused = bodies.back().size();
  // The refused uploads came right before the new one that preceded the batch.
  nlohmann::json expected = nlohmann::json::array();
  for (size_t i = n - 2 - refused; i < n - 2; ++i) expected.push_back(bodies[i][0]);
  std::sort(expected.begin(), expected.end());
  nlohmann::json batch = bodies.back();
  std::sort(batch.begin(), batch.end());
  EXPECT_EQ(batch, expected);
  Stop();
  EXPECT_TRUE(store::PointBuffer::Open(BufferDir()).value()->GetExistingPoints().points.empty());
}

// The backlog found at start goes out batch after batch, beside the test
// feedings, until the buffer is empty.
TEST_F(DeliveryE2eTest, RestartWithABufferSendsItBatchAfterBatch) {
  FillBuffer(1500);
  StartService();
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        return Stderr().find("Point buffer empty again: 1500 buffered points sent") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << Stderr();
  std::vector<size_t> sizes;
  for (const nlohmann::json& body : LiveDataBodies(stub_)) {
    if (body.size() > 1) sizes.push_back(body.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 500}));
  Stop();
}

// The start-up send fails: its line is logged, the service goes on, and the
// first feeding that reaches the cloud brings the batch after it.
TEST_F(DeliveryE2eTest, FailedSendAtStartIsLoggedAndTheServiceGoesOn) {
  FillBuffer(3);
  stub_.Respond(
      R"({"method":"POST","pathPrefix":"/v1/livedata","bodyContains":"\"value\":2,","status":503,"times":1})");
  StartService();
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        return Stderr().find("Point buffer empty again: 3 buffered points sent") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << Stderr();
  EXPECT_NE(Stderr().find("level=info msg=\"Error sending queued points to Tarvo-API: tarvo api "
                          "returned status 503 "
                          "Service Unavailable\""),
            std::string::npos)
      << Stderr();
  // Refused whole with 503 (the way did not carry it), then taken in
  // smaller batches: each point once.
  std::vector<nlohmann::json> bodies = LiveDataBodies(stub_);
  ASSERT_GE(bodies.size(), 2u);
  ASSERT_EQ(bodies[0].size(), 3u);
  std::multiset<std::string> refused, taken;
  for (const nlohmann::json& point : bodies[0]) refused.insert(point.dump());
  for (size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_LT(bodies[i].size(), 3u);
    for (const nlohmann::json& point : bodies[i]) {
      // Not the points of the test feedings.
      if (point["time"].get<std::string>().starts_with("2024-")) taken.insert(point.dump());
    }
  }
  EXPECT_EQ(taken, refused);
  Stop();
}

}  // namespace
}  // namespace fl::delivery
