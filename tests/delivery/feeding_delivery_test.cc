// The delivery service with its collaborators injected: the cloud stub, a
// point buffer in a temporary directory (with a file system seam that can fail
// writes), and temporary system paths. The backlog's back-off is an hour
// unless a test shortens it, so that only the events under test send it.
#include "delivery/feeding_delivery.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/cloud_test.h"
#include "point/test_points.h"
#include "store/fault_env.h"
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

constexpr std::chrono::seconds kWait{20};

store::PointBuffer* Opened(store::BufferSlot& slot) {
  EXPECT_TRUE(slot.Open().ok());
  return slot.buffer();
}

class FeedingDeliveryTest : public CloudTest {
 protected:
  FeedingDeliveryTest()
      : backlog_http_(net::HttpClientOptions{.total_timeout = kTestBound}),
        slot_(dir_ / "db", &env_),
        buffer_(Opened(slot_)),
        delivery_(Options(/*sync=*/false), &http_, &backlog_http_, &slot_, Events(), kSeed) {}

  static constexpr uint64_t kSeed = 7;

  // The stub's account, temporary system paths, English titles, a back-off
  // of `backoff` growing to four times that.
  DeliveryOptions Options(bool sync, std::chrono::milliseconds backoff = std::chrono::hours(1)) {
    DeliveryOptions options;
    options.cloud = account_;
    options.sync_substrate_list = sync;
    options.paths = SystemPaths{
        .config_dir = dir_.path(), .state_dir = dir_.path(), .log_dir = dir_.path() + "/"};
    options.backoff = {backoff, backoff * 4};
    return options;
  }

  // Records the backlog's figures and the start of each of its tries.
  DeliveryEvents Events() {
    DeliveryEvents events;
    events.on_backlog = [this](const BacklogFigures& f) {
      std::lock_guard<std::mutex> lock(mu_);
      figures_.push_back(f);
    };
    events.on_backlog_try_begin = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      tries_.push_back(std::chrono::steady_clock::now());
    };
    return events;
  }
  std::vector<std::chrono::steady_clock::time_point> Tries() {
    std::lock_guard<std::mutex> lock(mu_);
    return tries_;
  }
  std::optional<BacklogFigures> LastFigures() {
    std::lock_guard<std::mutex> lock(mu_);
    if (figures_.empty()) return std::nullopt;
    return figures_.back();
  }
  bool Logged(const std::string& line) {
    std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool WaitForLine(const std::string& line) {
    return fl::testing::WaitUntil([&] { return Logged(line); }, kWait);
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

  std::mutex mu_;
  std::vector<BacklogFigures> figures_;
  std::vector<std::chrono::steady_clock::time_point> tries_;
  net::HttpClient backlog_http_;
  fl::testing::TempDir dir_;
  store::FaultEnv env_;
  store::BufferSlot slot_;
  store::PointBuffer* buffer_;
  FeedingDelivery delivery_;
};

TEST_F(FeedingDeliveryTest, StartWithAnEmptyBufferSendsNothing) {
  delivery_.Start();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info Starting SubstrateDeliveryTarvoApi...",
                         "warning Substrate list not found at " + (dir_ / "substrate_list.csv"),
                         "info Sending data to Tarvo-API..., 0 points",
                     }));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(Tries().empty());
  EXPECT_EQ(delivery_.Backlog(), BacklogFigures{});
}

TEST_F(FeedingDeliveryTest, FeedingIsNamedFromTheRefreshedListAndUploaded) {
  FeedingDelivery synced(Options(/*sync=*/true), &http_, &backlog_http_, &slot_);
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
  FeedingDelivery synced(Options(/*sync=*/true), &http_, &backlog_http_, &slot_);
  stub_.Respond(R"({"method":"GET","pathPrefix":"/v1/feeding","status":500,"times":1})");
  ASSERT_TRUE(synced.Handle(Feeding(57, 2)).ok());
  EXPECT_TRUE(Logged("warning Error while syncing substrate list"));
  EXPECT_TRUE(Logged("info Feeding: 57 unknown"));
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

// The buffered point waits for its back-off (an hour here); the next feeding
// that reaches the cloud makes its try due at once.
TEST_F(FeedingDeliveryTest, FailedUploadIsBufferedAndSentRightAfterTheNextSuccessfulOne) {
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery_.Handle(Feeding(57)).ok());
  std::vector<std::string> lines = Lines();
  lines.pop_back();  // "Next try of the 1 buffered points in <n> s"
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "info Feeding: 57 unknown",
                "info Point: [{logFeeding <time> 57   map[destinationName:R2 feederName:Feeder3 "
                "substrateName:unknown] map[liquidVolume:0]}]",
                "info Sending data to Tarvo-API..., 1 points",
                "info api Error sending data to Tarvo-API: 503 Service Unavailable",
                "info Saving points to the point buffer..., 1 points",
            }));
  EXPECT_EQ(Buffered(), 1u);
  std::optional<BacklogFigures> waiting = LastFigures();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->points_waiting, 1u);
  ASSERT_TRUE(waiting->next_try.has_value());
  EXPECT_GT(*waiting->next_try, std::chrono::system_clock::now() + std::chrono::minutes(30));
  EXPECT_EQ(waiting->oldest_point, UploadedBodies()[0][0]["time"].get<std::string>());

  ASSERT_TRUE(delivery_.Handle(Feeding(58)).ok());
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 1 buffered points sent"));
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 3u);  // the refused one, the new one, the buffered one
  EXPECT_EQ(bodies[1][0]["value"], 58);
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_TRUE(Logged("info Sending buffered data to Tarvo-API..., 1 points"));
  EXPECT_EQ(Buffered(), 0u);
  EXPECT_EQ(LastFigures(), BacklogFigures{});
}

// A feeding handed on again (after a restart in the middle of its handshake)
// makes the same point: the buffer holds it once, and a point that waits
// there already is left to the backlog instead of being sent a second way.
TEST_F(FeedingDeliveryTest, SameTakenFeedingMakesTheSamePoint) {
  const feeding::TakenFeeding taken = Feeding(57);
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery_.Handle(taken).ok());
  ASSERT_TRUE(delivery_.Handle(taken).ok());
  EXPECT_EQ(Buffered(), 1u);
  EXPECT_EQ(UploadedBodies().size(), 1u);
  EXPECT_TRUE(Logged("info The point waits in the point buffer already and is sent from there"));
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

// From the start the backlog is sent batch after batch, each at most 1000
// points, until the buffer is empty; then the thread ends.
TEST_F(FeedingDeliveryTest, BacklogDrainsBatchAfterBatchFromTheStart) {
  ASSERT_TRUE(buffer_->SavePoints(point::BacklogPoints(2500)).ok());
  delivery_.Start();
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 2500 buffered points sent"));
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].size(), 1000u);
  EXPECT_EQ(bodies[1].size(), 1000u);
  EXPECT_EQ(bodies[2].size(), 500u);
  std::set<double> values;
  for (const nlohmann::json& body : bodies) {
    for (const nlohmann::json& point : body) values.insert(point["value"].get<double>());
  }
  EXPECT_EQ(values.size(), 2500u);  // each point once
  EXPECT_EQ(Buffered(), 0u);
  EXPECT_EQ(LastFigures(), BacklogFigures{});
}

TEST_F(FeedingDeliveryTest, FailuresWithTheBufferedBatchOnlyReachTheLog) {
  ASSERT_TRUE(buffer_->SavePoints(point::BacklogPoints(3)).ok());
  AnswerUploads(503, "");
  delivery_.Start();
  ASSERT_TRUE(WaitForLine(
      "info Error sending queued points to Tarvo-API: tarvo api returned status 503 Service "
      "Unavailable"));
  EXPECT_EQ(Buffered(), 3u);
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] { return LastFigures() && LastFigures()->next_try.has_value(); }, kWait));
  EXPECT_EQ(LastFigures()->points_waiting, 3u);
  EXPECT_EQ(LastFigures()->oldest_point, "2024-05-01T12:00:00Z");

  // The cloud is back: the new point gets through and the batch follows, but
  // it cannot be removed from the buffer.
  env_.set_fail_writes(true);
  ASSERT_TRUE(delivery_.Handle(Feeding(58)).ok());
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        for (const std::string& line : Lines()) {
          if (line.rfind("info Error sending buffered points to Tarvo-API: failed to delete "
                         "buffered points after successful send: ",
                         0) == 0) {
            return true;
          }
        }
        return false;
      },
      kWait));
  env_.set_fail_writes(false);
  EXPECT_EQ(Buffered(), 3u);  // sent again later
}

// While the cloud is out the tries follow the back-off: each pause near its
// step, the step doubling up to its cap. The first try after the cloud's
// return empties the buffer, and then no thread is left to wake.
TEST_F(FeedingDeliveryTest, TriesFollowTheBackoffAndEndWithTheBacklog) {
  constexpr std::chrono::milliseconds kStep{200};
  FeedingDelivery delivery(Options(/*sync=*/false, kStep), &http_, &backlog_http_, &slot_, Events(),
                           kSeed);
  ASSERT_TRUE(buffer_->SavePoints(point::BacklogPoints(1)).ok());
  AnswerUploads(503, "", /*times=*/6);
  delivery.Start();
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 1 buffered points sent"));
  std::vector<std::chrono::steady_clock::time_point> tries = Tries();
  ASSERT_EQ(tries.size(), 7u);             // six refused, one taken
  const int steps[] = {1, 2, 4, 4, 4, 4};  // in kStep
  for (size_t i = 0; i + 1 < tries.size(); ++i) {
    const auto pause = tries[i + 1] - tries[i];
    EXPECT_GE(pause, kStep * steps[i] * 8 / 10) << "pause " << i;
    // Not doubled past the cap: that would be at least 8 steps * 0.8.
    EXPECT_LT(pause, kStep * 8 * 8 / 10) << "pause " << i;
  }
  EXPECT_EQ(Buffered(), 0u);
  // No wake-ups at rest.
  std::this_thread::sleep_for(kStep * 5);
  EXPECT_EQ(Tries().size(), 7u);
}

// A feeding's point does not wait for a batch in flight, and no point goes
// out twice.
TEST_F(FeedingDeliveryTest, FeedingDuringABacklogTryIsNotHeldBack) {
  ASSERT_TRUE(buffer_->SavePoints(point::BacklogPoints(3)).ok());
  AnswerUploads(200, "", /*times=*/1, {{"hang", true}});
  delivery_.Start();
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return Uploads().size() == 1; }, kWait));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(delivery_.Handle(Feeding(57)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kTestBound);  // not after the hang
  ASSERT_EQ(UploadedBodies().size(), 2u);
  EXPECT_EQ(UploadedBodies()[1][0]["value"], 57);
  // The hung batch failed; the next feeding that gets through sends it, in
  // smaller batches (the way did not carry three points in time).
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] { return LastFigures() && LastFigures()->next_try.has_value(); }, kWait));
  ASSERT_TRUE(delivery_.Handle(Feeding(58)).ok());
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 3 buffered points sent"));
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 6u);  // the hung batch, 57, 58, the batch again point by point
  EXPECT_EQ(bodies[2][0]["value"], 58);
  std::multiset<std::string> hung, again;
  for (const nlohmann::json& point : bodies[0]) hung.insert(point.dump());
  for (size_t i = 3; i < bodies.size(); ++i) {
    ASSERT_EQ(bodies[i].size(), 1u);
    again.insert(bodies[i][0].dump());
  }
  EXPECT_EQ(again, hung);
}

// An entry that does not decode as a point is set aside, so that it is not
// counted as waiting for ever; the points beside it are sent.
TEST_F(FeedingDeliveryTest, UndecodableEntryIsSetAside) {
  ASSERT_TRUE(buffer_->SavePoints(point::BacklogPoints(2)).ok());
  slot_.Close();
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    ASSERT_TRUE(leveldb::DB::Open(options, dir_ / "db", &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), std::string(40, '0'), "not a point").ok());
  }
  store::BufferSlot slot(dir_ / "db");
  ASSERT_TRUE(slot.Open().ok());
  FeedingDelivery delivery(Options(/*sync=*/false), &http_, &backlog_http_, &slot, Events(), kSeed);
  delivery.Start();
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 2 buffered points sent"));
  EXPECT_TRUE(Logged("warning Buffered point " + std::string(40, '0') +
                     " set aside: it does not decode as a point"));
  EXPECT_EQ(slot.buffer()->CountPoints(), 0u);
  EXPECT_EQ(slot.buffer()->CountSetAside(), 1u);
}

// A store that cannot be opened (the disk is full: every write fails) leaves
// the handler without a buffer: a feeding succeeds only when its upload does.
// Once writes succeed again the next feeding opens the store, sends what it
// held, and buffers as usual.
TEST_F(FeedingDeliveryTest, WithoutABufferOnlyUploadedFeedingsSucceedUntilTheBufferOpens) {
  {
    store::BufferSlot earlier(dir_ / "full", &env_);
    ASSERT_TRUE(earlier.Open().ok());
    ASSERT_TRUE(earlier.buffer()->SavePoints(point::BacklogPoints(2)).ok());
  }
  env_.set_fail_writes(true);
  store::BufferSlot slot(dir_ / "full", &env_);
  Status opened = slot.Open();
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().IsCorruption());
  FeedingDelivery delivery(Options(/*sync=*/false), &http_, &backlog_http_, &slot);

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
  ASSERT_TRUE(WaitForLine("info Point buffer empty again: 2 buffered points sent"));
  std::vector<nlohmann::json> bodies = UploadedBodies();
  ASSERT_EQ(bodies.size(), 4u);  // 57, 58 refused, 59 and the backlog found at opening
  size_t backlog = bodies[2].size() == 2 ? 2 : 3;
  EXPECT_EQ(bodies[backlog].size(), 2u);
  EXPECT_EQ(bodies[5 - backlog][0]["value"], 59);
  AnswerUploads(503, "");
  ASSERT_TRUE(delivery.Handle(Feeding(60)).ok());
  store::BufferedBatch kept = slot.buffer()->GetExistingPoints();
  ASSERT_EQ(kept.points.size(), 1u);
  EXPECT_EQ(kept.points[0].value, 60);
}

}  // namespace
}  // namespace fl::delivery
