// The delivery service with its collaborators injected: the cloud stub, a
// point buffer in a temporary directory (with a file system seam that can fail
// writes), and temporary system paths.
#include "delivery/feeding_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "delivery/cloud_test.h"
#include "delivery/fault_env.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

// A feeding taken now.
feeding::TakenFeeding Feeding(int32_t amount, int16_t material_id = 99) {
  feeding::LogFeeding f;
  f.amount = amount;
  f.destination_name = "R2";
  f.feeder_name = "Feeder3";
  f.material_id = material_id;
  return {f, std::chrono::system_clock::now()};
}

std::vector<DataPoint> Backlog(int count) {
  std::vector<DataPoint> points;
  for (int i = 0; i < count; ++i) {
    DataPoint p;
    p.measurement = "logFeeding";
    p.time = "2024-05-01T12:34:56Z";
    p.value = i;
    points.push_back(p);
  }
  return points;
}

PointBuffer* Opened(BufferSlot& slot) {
  EXPECT_TRUE(slot.Open().ok());
  return slot.buffer();
}

class FeedingDeliveryTest : public CloudTest {
 protected:
  FeedingDeliveryTest()
      : slot_(dir_ / "db", &env_),
        buffer_(Opened(slot_)),
        delivery_(Options(/*sync=*/false), &http_, &slot_) {}

  // The stub's account, temporary system paths, English titles.
  DeliveryOptions Options(bool sync) {
    DeliveryOptions options;
    options.cloud = account_;
    options.sync_substrate_list = sync;
    options.paths = SystemPaths{
        .config_dir = dir_.path(), .state_dir = dir_.path(), .log_dir = dir_.path() + "/"};
    return options;
  }

  // The log lines so far, with time stamps of points written as <time>.
  std::vector<std::string> Lines() {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    std::vector<std::string> lines;
    for (const std::string& text : log_.Texts())
      lines.push_back(std::regex_replace(text, stamp, "<time>"));
    return lines;
  }
  size_t Buffered() { return buffer_->GetExistingPoints().points.size(); }

  fl::testing::TempDir dir_;
  FaultEnv env_;
  BufferSlot slot_;
  PointBuffer* buffer_;
  FeedingDelivery delivery_;
};

TEST_F(FeedingDeliveryTest, StartWithAnEmptyBufferSendsNothing) {
  ASSERT_TRUE(delivery_.Send({}).ok());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info Sending data to Tarvo-API..., 0 points"}));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(FeedingDeliveryTest, FeedingIsNamedFromTheRefreshedListAndUploaded) {
  FeedingDelivery synced(Options(/*sync=*/true), &http_, &slot_);
  ASSERT_TRUE(synced.Handle(Feeding(1234567, 2)).ok());

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info Substrate list updated",
                         "info Feeding: 1234567 Grass_silage",
                         "info Point: [{logFeeding <time> 1.234567e+06   map[destinationName:R2 "
                         "feederName:Feeder3 "
                         "substrateName:Grass_silage] map[liquidVolume:0]}]",
                         "info Sending data to Tarvo-API..., 1 points",
                     }));
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0].size(), 1u);
  EXPECT_EQ(bodies[0][0]["value"].dump(), "1234567");
  EXPECT_EQ(bodies[0][0]["tags"]["substrateName"], "Grass_silage");
  EXPECT_TRUE(std::regex_match(bodies[0][0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(Buffered(), 0u);
}

TEST_F(FeedingDeliveryTest, FailedListRefreshIsWarnedAndTheFeedingGoesOn) {
  FeedingDelivery synced(Options(/*sync=*/true), &http_, &slot_);
  stub_.Respond(R"({"method":"GET","pathPrefix":"/v1/feeding","status":500,"times":1})");
  ASSERT_TRUE(synced.Handle(Feeding(57, 2)).ok());
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning Error while syncing substrate list"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info Feeding: 57 unknown"), lines.end());
  ASSERT_EQ(UploadedBodies().size(), 1u);
  EXPECT_EQ(UploadedBodies()[0][0]["tags"]["substrateName"], "unknown");
}

TEST_F(FeedingDeliveryTest, ListIsNeitherFetchedNorWrittenWhenSyncIsOff) {
  ASSERT_TRUE(delivery_.Handle(Feeding(57, 2)).ok());
  for (const nlohmann::json& request : nlohmann::json::parse(stub_.Requests())) {
    EXPECT_EQ(request["path"].get<std::string>().find("/feeding/substrate"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "substrate_list.csv"));
  EXPECT_EQ(UploadedBodies().size(), 1u);
}

TEST_F(FeedingDeliveryTest, FailedUploadIsBufferedAndFollowsTheNextSuccessfulOne) {
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery_.Handle(Feeding(57)).ok());
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "info Feeding: 57 unknown",
                "info Point: [{logFeeding <time> 57   map[destinationName:R2 feederName:Feeder3 "
                "substrateName:unknown] map[liquidVolume:0]}]",
                "info Sending data to Tarvo-API..., 1 points",
                "info api Error sending data to Tarvo-API: 503 Service Unavailable",
                "info Saving points to the point buffer..., 1 points",
            }));
  EXPECT_EQ(Buffered(), 1u);

  LogCapture second;
  ASSERT_TRUE(delivery_.Handle(Feeding(58)).ok());
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 3u);  // the refused one, the new one, the buffered one
  EXPECT_EQ(bodies[1][0]["value"], 58);
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_EQ(second.Texts().back(), "info Sending buffered data to Tarvo-API..., 1 points");
  EXPECT_EQ(Buffered(), 0u);
}

// A feeding handed on again (after a restart in the middle of its handshake)
// makes the same point: the buffer holds it once, the cloud gets it alike.
TEST_F(FeedingDeliveryTest, SameTakenFeedingMakesTheSamePoint) {
  const feeding::TakenFeeding taken = Feeding(57);
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery_.Handle(taken).ok());
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery_.Handle(taken).ok());
  EXPECT_EQ(Buffered(), 1u);
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(FeedingDeliveryTest, FailedUploadAndFailedBufferFailTheFeeding) {
  AnswerUploads(503, "");
  env_.set_fail_writes(true);
  Status status = delivery_.Handle(Feeding(57));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("failed to persist points for retry: ", 0), 0u)
      << status.message();
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.message(),
            "failed to persist points for retry: " + status.error().cause()->message());
  EXPECT_EQ(Lines().back(), "info Error sending feeding point to Tarvo-API: " + status.message());
}

TEST_F(FeedingDeliveryTest, BacklogDrainsOneBatchPerSuccessfulSend) {
  ASSERT_TRUE(buffer_->SavePoints(Backlog(1500)).ok());
  ASSERT_TRUE(delivery_.Send({}).ok());
  ASSERT_EQ(UploadedBodies().size(), 1u);
  EXPECT_EQ(UploadedBodies()[0].size(), 1000u);
  EXPECT_EQ(Buffered(), 500u);

  ASSERT_TRUE(delivery_.Handle(Feeding(57)).ok());
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].size(), 1u);
  EXPECT_EQ(bodies[2].size(), 500u);
  EXPECT_EQ(Buffered(), 0u);
}

TEST_F(FeedingDeliveryTest, FailuresWithTheBufferedBatchOnlyReachTheLog) {
  ASSERT_TRUE(buffer_->SavePoints(Backlog(3)).ok());
  // The newest matching rule answers first: the new point is accepted, the
  // buffered batch refused.
  AnswerUploads(503, "");
  AnswerUploads(200, R"([{"success":true}])");
  ASSERT_TRUE(delivery_.Handle(Feeding(57)).ok());
  EXPECT_EQ(Lines().back(),
            "info Error sending buffered points to Tarvo-API: tarvo api returned status 503 "
            "Service Unavailable");
  EXPECT_EQ(Buffered(), 3u);

  LogCapture second;
  env_.set_fail_writes(true);
  ASSERT_TRUE(delivery_.Handle(Feeding(58)).ok());
  const std::string last = second.Texts().back();
  EXPECT_EQ(
      last.rfind(
          "info Error sending buffered points to Tarvo-API: failed to delete buffered points after "
          "successful send: ",
          0),
      0u)
      << last;
  env_.set_fail_writes(false);
  EXPECT_EQ(Buffered(), 3u);  // sent again later
}

// A store that cannot be opened (the disk is full: every write fails) leaves
// the handler without a buffer: a feeding succeeds only when its upload does.
// Once writes succeed again the next feeding opens the store, sends what it
// held, and buffers as usual.
TEST_F(FeedingDeliveryTest, WithoutABufferOnlyUploadedFeedingsSucceedUntilTheBufferOpens) {
  {
    BufferSlot earlier(dir_ / "full", &env_);
    ASSERT_TRUE(earlier.Open().ok());
    ASSERT_TRUE(earlier.buffer()->SavePoints(Backlog(2)).ok());
  }
  env_.set_fail_writes(true);
  BufferSlot slot(dir_ / "full", &env_);
  bool damaged = true;
  ASSERT_FALSE(slot.Open(&damaged).ok());
  EXPECT_FALSE(damaged);
  FeedingDelivery delivery(Options(/*sync=*/false), &http_, &slot);

  ASSERT_TRUE(delivery.Handle(Feeding(57)).ok());
  AnswerUploads(503, "");
  Status lost = delivery.Handle(Feeding(58));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.message(),
            "failed to persist points for retry: point buffer " + (dir_ / "full") + " is not open");
  EXPECT_EQ(slot.buffer(), nullptr);

  env_.set_fail_writes(false);
  ASSERT_TRUE(delivery.Handle(Feeding(59)).ok());
  ASSERT_NE(slot.buffer(), nullptr);
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 4u);  // 57, 58 refused, the backlog at opening, 59
  EXPECT_EQ(bodies[2].size(), 2u);
  EXPECT_EQ(bodies[3][0]["value"], 59);
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery.Handle(Feeding(60)).ok());
  BufferedBatch kept = slot.buffer()->GetExistingPoints();
  ASSERT_EQ(kept.points.size(), 1u);
  EXPECT_EQ(kept.points[0].value, 60);
}

}  // namespace
}  // namespace fl::delivery
