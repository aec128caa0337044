// The backlog sender against the local cloud stub when the cloud misbehaves:
// refusals that pass and one that lasts, refusals kept across a restart, a
// way to the cloud that does not carry large batches, and the points set
// aside, tried again on their own. Every pause is a few hundred milliseconds
// here (the product's are the same pauses in seconds and minutes).
#include "delivery/backlog_sender.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/cloud_test.h"
#include "point/point_json.h"
#include "point/test_points.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::seconds kPatience{20};

// The pauses of these tests: the back-off 100 ms to 400 ms, the search's
// pace 100 ms, a refused point tried again after 100 ms to 200 ms and set
// aside after 5 refusals over a second, set-aside points tried again after an
// hour, a smaller batch for an hour.
BackoffOptions ShortClock() {
  BackoffOptions o;
  o.first = 100ms;
  o.max = 400ms;
  o.pace = 100ms;
  o.refused_point_max = 200ms;
  o.refusal_lasts = 1s;
  o.refusals_to_set_aside = 5;
  o.set_aside_retry = 1h;
  o.regrow_after = 1h;
  return o;
}

// A rule that refuses every upload that holds the point of `value`.
json RefuseValue(int value, int status = 422) {
  return {{"method", "POST"},
          {"pathPrefix", "/v1/livedata"},
          {"bodyContains", "\"value\":" + std::to_string(value) + ","},
          {"status", status}};
}

class BacklogSenderTest : public CloudTest {
 protected:
  BacklogSenderTest() : slot_(dir_ / "db") { EXPECT_TRUE(slot_.Open().ok()); }
  ~BacklogSenderTest() override { sender_.reset(); }

  store::PointBuffer& buffer() { return *slot_.buffer(); }

  BacklogSender& Start(BackoffOptions options = ShortClock()) {
    DeliveryEvents events;
    events.on_backlog = [this](const BacklogFigures& f) {
      std::lock_guard<std::mutex> lock(mu_);
      figures_ = f;
    };
    sender_ = std::make_unique<BacklogSender>(account_, &http_, &slot_, options, events, 7);
    sender_->Start();
    return *sender_;
  }
  BacklogFigures Figures() {
    std::lock_guard<std::mutex> lock(mu_);
    return figures_;
  }

  bool Logged(const std::string& start) { return !log_.StartingWith(start).empty(); }
  bool WaitForLine(const std::string& start, std::chrono::milliseconds timeout = kPatience) {
    return fl::testing::WaitUntil([&] { return Logged(start); }, timeout);
  }

  // The uploads the stub received, from the `from`-th on: each as its time
  // (ms) and the values of its points.
  struct Upload {
    int64_t at;
    std::vector<int> values;
    size_t bytes;
  };
  std::vector<Upload> UploadsFrom(size_t from = 0) {
    std::vector<Upload> out;
    std::vector<json> all = Uploads();
    for (size_t i = from; i < all.size(); ++i) {
      Upload u{all[i]["at"].get<int64_t>(), {}, all[i]["body"].get<std::string>().size()};
      for (const json& p : json::parse(all[i]["body"].get<std::string>())) {
        u.values.push_back(p["value"].get<int>());
      }
      out.push_back(std::move(u));
    }
    return out;
  }
  static std::set<int> Values(const std::vector<Upload>& uploads) {
    std::set<int> values;
    for (const Upload& u : uploads) values.insert(u.values.begin(), u.values.end());
    return values;
  }
  static std::vector<size_t> Sizes(const std::vector<Upload>& uploads) {
    std::vector<size_t> sizes;
    for (const Upload& u : uploads) sizes.push_back(u.values.size());
    return sizes;
  }
  static std::set<int> Range(int from, int count) {
    std::set<int> values;
    for (int i = from; i < from + count; ++i) values.insert(i);
    return values;
  }

  fl::testing::TempDir dir_;
  store::BufferSlot slot_;
  std::unique_ptr<BacklogSender> sender_;
  std::mutex mu_;
  BacklogFigures figures_;
};

// The cloud refuses everything for 3 s, long enough for a point refused
// alone to be refused five times over more than a second: nothing is set
// aside, since the cloud took no other point meanwhile. The refused requests
// follow the back-off, and once the cloud takes points again every one of
// them gets there at the next try.
TEST_F(BacklogSenderTest, PassingRefusalSetsNothingAside) {
  const struct {
    const char* name;
    int status;
    const char* body;
  } cases[] = {
      {"status 400", 400, ""},
      {"success false", 200, R"([{"success":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.reset();
    stub_.ClearRules();
    stub_.ClearRequests();
    ASSERT_TRUE(buffer().SavePoints(point::BacklogPoints(3)).ok());
    AnswerUploads(c.status, c.body, /*times=*/100000);
    BackoffOptions options = ShortClock();
    options.first = 50ms;
    options.max = 100ms;
    options.refused_point_max = 100ms;
    Start(options);
    std::this_thread::sleep_for(3s);  // the refusal lasts this long
    bool refused_long_enough = false;
    for (const auto& [name, value] : buffer().Records(kRefusedRecordPrefix)) {
      json record = json::parse(value);
      refused_long_enough = refused_long_enough || (record["refusals"].get<int>() >= 5 &&
                                                    record["counted_ms"].get<int>() >= 1000);
    }
    EXPECT_TRUE(refused_long_enough);
    const size_t refused = Uploads().size();
    stub_.ClearRules();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(fl::testing::WaitUntil([&] { return buffer().CountPoints() == 0; }, kPatience));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);

    std::vector<Upload> during = UploadsFrom(0);
    during.resize(refused);
    EXPECT_LE(refused, 70u);  // at the pace of the back-off (3000 ms / 50..100 ms)
    for (size_t i = 1; i < during.size(); ++i) {
      EXPECT_GE(during[i].at - during[i - 1].at, 35) << "request " << i;
    }
    EXPECT_EQ(Values(UploadsFrom(refused)), Range(0, 3));
    EXPECT_EQ(buffer().CountSetAside(), 0u);
    for (const testing::LoggedLine& line : log_.Lines()) {
      EXPECT_NE(line.level, log::Level::kWarning) << line.message;
    }
    ASSERT_TRUE(WaitForLine("Point buffer empty again: 3 buffered points sent"));
    EXPECT_EQ(Figures().points_set_aside, 0u);
    EXPECT_EQ(Figures().points_refused, 0u);
    EXPECT_TRUE(buffer().Records(kRefusedRecordPrefix).empty());
  }
}

// One point the cloud always refuses: the others reach the cloud at once,
// the search for it is paced, and it is set aside only after five refusals
// alone over a second; the figures say why. Put back, it is sent at once
// and taken once the cloud takes it.
TEST_F(BacklogSenderTest, LastingRefusalSetsThePointAsideAfterItsTime) {
  ASSERT_TRUE(buffer().SavePoints(point::BacklogPoints(8)).ok());
  stub_.Respond(RefuseValue(5).dump());
  const auto began = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] { return Values(UploadsFrom()).size() == 8 && buffer().CountPoints() == 1; }, kPatience));
  const auto others_in = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return buffer().CountSetAside() == 1; }, kPatience));
  const auto aside_after = std::chrono::steady_clock::now() - began;
  EXPECT_LT(others_in + 500ms, aside_after) << "the others wait for the search";
  EXPECT_GE(aside_after, 1s);

  // The point's requests alone, refused.
  std::vector<Upload> alone;
  for (const Upload& u : UploadsFrom()) {
    if (u.values == std::vector<int>{5}) alone.push_back(u);
  }
  EXPECT_GE(alone.size(), 5u);
  EXPECT_GE(alone.back().at - alone.front().at, 900);
  // Refused requests (those that held it) come no closer than the pace.
  std::vector<Upload> refused;
  for (const Upload& u : UploadsFrom()) {
    if (std::count(u.values.begin(), u.values.end(), 5) > 0) refused.push_back(u);
  }
  for (size_t i = 1; i < refused.size(); ++i) {
    EXPECT_GE(refused[i].at - refused[i - 1].at, 75) << "refused request " << i;
  }
  // The warning follows the move in the store.
  std::vector<testing::LoggedLine> warnings;
  fl::testing::WaitUntil(
      [&] {
        warnings = log_.StartingWith("Buffered point ");
        warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                      [](const testing::LoggedLine& l) {
                                        return l.level != log::Level::kWarning;
                                      }),
                       warnings.end());
        return !warnings.empty();
      },
      kPatience);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      warnings[0].message,
      std::regex(" set aside: the cloud refuses it for good \\(tarvo api returned status 422 "
                 "Unprocessable Entity\\), refused alone [0-9]+ times since "
                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ while it took other points: "
                 "\\[\\{logFeeding 2024-05-01T12:00:05Z 5 ")))
      << warnings[0].message;
  ASSERT_TRUE(WaitForLine("Point buffer empty again: 7 buffered points sent"));
  BacklogFigures figures = Figures();
  EXPECT_EQ(figures.points_waiting, 0u);
  EXPECT_EQ(figures.points_set_aside, 1u);
  EXPECT_EQ(figures.set_aside_why,
            "refused by the cloud: tarvo api returned status 422 Unprocessable Entity");
  EXPECT_EQ(figures.oldest_set_aside, std::optional<std::string>("2024-05-01T12:00:05Z"));
  ASSERT_TRUE(figures.set_aside_retry.has_value());
  EXPECT_GT(*figures.set_aside_retry, std::chrono::system_clock::now() + 50min);
  EXPECT_TRUE(buffer().Records(kRefusedRecordPrefix).empty());

  stub_.ClearRules();
  const size_t before = Uploads().size();
  Result<store::PutBack> put = slot_.PutBackSetAside();
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->points, 1u);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return buffer().CountPoints() == 0; }, 5s));
  EXPECT_EQ(Values(UploadsFrom(before)), (std::set<int>{5}));
  EXPECT_TRUE(Logged("Set-aside points put back into the point buffer: 1"));
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return Figures().points_set_aside == 0; }, 5s));
}

// What the cloud said of a point survives a restart: the count goes on from
// where it was, and a long pause between two runs counts for no more than
// the longest pause between two tries, so the point is not set aside at the
// first refusal after the restart.
TEST_F(BacklogSenderTest, RefusalsAreKeptAcrossARestart) {
  ASSERT_TRUE(buffer().SavePoints(point::BacklogPoints(2)).ok());
  stub_.Respond(RefuseValue(1).dump());
  int before_restart = 0;
  std::string first;
  Start();
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        for (const auto& [name, value] : buffer().Records(kRefusedRecordPrefix)) {
          json record = json::parse(value);
          before_restart = record["refusals"].get<int>();
          first = record["first"].get<std::string>();
        }
        return before_restart >= 3;
      },
      kPatience));
  sender_.reset();
  ASSERT_EQ(buffer().CountSetAside(), 0u);
  for (const auto& [name, value] : buffer().Records(kRefusedRecordPrefix)) {
    before_restart = json::parse(value)["refusals"].get<int>();  // a last one in flight
  }
  std::this_thread::sleep_for(1500ms);  // longer than the refusals must last
  const size_t uploads_before = Uploads().size();

  BacklogSender& sender = Start();
  sender.CloudTookPoints();  // a feeding's point reached the cloud
  // Set aside, and the warning that follows the move in the store logged.
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        std::vector<testing::LoggedLine> lines = log_.StartingWith("Buffered point ");
        return buffer().CountSetAside() == 1 && !lines.empty() &&
               lines.back().message.find(" set aside: ") != std::string::npos;
      },
      kPatience));
  const size_t after_restart = UploadsFrom(uploads_before).size();
  EXPECT_GE(after_restart, 2u) << "set aside at the first refusal after the restart";
  std::vector<testing::LoggedLine> warnings = log_.StartingWith("Buffered point ");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().message.find(" set aside: "), std::string::npos);
  EXPECT_NE(
      warnings.back().message.find(
          "refused alone " + std::to_string(before_restart + static_cast<int>(after_restart)) +
          " times since " + first),
      std::string::npos)
      << warnings.back().message;
}

// Bodies over a size are never answered (a slow link): the batch is halved
// after each timeout until it gets through, and the buffer drains in those
// smaller batches; once no such failure came for a while, full batches let
// the next ones grow again.
TEST_F(BacklogSenderTest, NarrowWayDrainsInSmallerBatchesThatGrowAgain) {
  const size_t carried = point::EncodePoints(point::BacklogPoints(12)).value().size();
  ASSERT_TRUE(buffer().SavePoints(point::BacklogPoints(40)).ok());
  stub_.Respond(json{
      {"method", "POST"},
      {"pathPrefix", "/v1/livedata"},
      {"bodyLongerThan", carried},
      {"hang",
       true}}.dump());
  BackoffOptions options = ShortClock();
  options.regrow_after = 1s;
  BacklogSender& sender = Start(options);
  ASSERT_TRUE(WaitForLine("Point buffer empty again: 40 buffered points sent"));
  std::vector<Upload> first = UploadsFrom();
  EXPECT_EQ(Sizes(first), (std::vector<size_t>{40, 20, 10, 10, 10, 10}));
  std::multiset<int> taken;
  for (const Upload& u : first) {
    if (u.bytes <= carried) taken.insert(u.values.begin(), u.values.end());
  }
  EXPECT_EQ(std::set<int>(taken.begin(), taken.end()), Range(0, 40));
  EXPECT_EQ(taken.size(), 40u);
  EXPECT_TRUE(Logged("The way to the cloud did not carry 40 buffered points (POST "));
  EXPECT_TRUE(Logged("The way to the cloud did not carry 20 buffered points (POST "));

  stub_.ClearRules();
  std::this_thread::sleep_for(1100ms);  // no failure for longer than regrow_after
  const std::vector<point::DataPoint> more = point::BacklogPoints(300, 100);
  ASSERT_TRUE(buffer().SavePoints(more).ok());
  sender.PointsBuffered(more);
  ASSERT_TRUE(WaitForLine("Point buffer empty again: 300 buffered points sent"));
  std::vector<Upload> second = UploadsFrom(first.size());
  EXPECT_EQ(Sizes(second), (std::vector<size_t>{10, 20, 40, 80, 150}));
  EXPECT_EQ(Values(second), Range(100, 300));
}

// Which failures make the next batch smaller: those that say the way did
// not carry the request (502, 503, 504, a connection dropped after the
// request), not those of a cloud that answers (500, 401, 429).
TEST_F(BacklogSenderTest, OnlyTheWayNotCarryingMakesBatchesSmaller) {
  const struct {
    const char* name;
    json rule;
    std::vector<size_t> sizes;
  } cases[] = {
      {"502", {{"status", 502}}, {8, 4, 4}}, {"503", {{"status", 503}}, {8, 4, 4}},
      {"504", {{"status", 504}}, {8, 4, 4}}, {"dropped", {{"reset", true}}, {8, 4, 4}},
      {"500", {{"status", 500}}, {8, 8}},    {"401", {{"status", 401}}, {8, 8}},
      {"429", {{"status", 429}}, {8, 8}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.reset();
    stub_.ClearRules();
    stub_.ClearRequests();
    ASSERT_TRUE(buffer().SavePoints(point::BacklogPoints(8, 1000 * ++round)).ok());
    json rule = c.rule;
    rule.update({{"method", "POST"}, {"pathPrefix", "/v1/livedata"}, {"times", 1}});
    stub_.Respond(rule.dump());
    Start();
    ASSERT_TRUE(fl::testing::WaitUntil([&] { return buffer().CountPoints() == 0; }, kPatience));
    EXPECT_EQ(Sizes(UploadsFrom()), c.sizes);
  }
}

// The points set aside are tried again on their own: one set aside by an
// earlier version (no note) at once, one noted after its time; a point still
// refused stays aside until the next time, and the cloud's taking it ends
// its wait. The points waiting go meanwhile.
TEST_F(BacklogSenderTest, SetAsidePointsAreTriedAgainOnTheirOwn) {
  const std::vector<point::DataPoint> points = point::BacklogPoints(3, 10);  // 10, 11, 12
  ASSERT_TRUE(buffer().SavePoints(points).ok());
  std::map<int, std::string> key;
  store::BufferedBatch all = buffer().GetExistingPoints();
  for (size_t i = 0; i < all.points.size(); ++i) {
    key[static_cast<int>(all.points[i].value)] = all.keys[i];
  }
  ASSERT_TRUE(
      buffer()
          .SetAside(key[11], {"refused by the cloud: earlier", std::chrono::system_clock::now()})
          .ok());
  slot_.Close();
  {
    // The entry of an earlier version: set aside without a note.
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir_ / "db", &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    std::string value;
    ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key[12], &value).ok());
    ASSERT_TRUE(db->Delete(leveldb::WriteOptions(), key[12]).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "~set-aside/" + key[12], value).ok());
  }
  store::BufferSlot slot(dir_ / "db");
  ASSERT_TRUE(slot.Open().ok());
  stub_.Respond(RefuseValue(11, 400).dump());
  BackoffOptions options = ShortClock();
  options.set_aside_retry = 500ms;
  BacklogSender sender(account_, &http_, &slot, options, {}, 7);
  sender.Start();

  ASSERT_TRUE(WaitForLine("Set-aside points taken by the cloud: 1"));
  ASSERT_TRUE(WaitForLine("Set-aside point " + key[11] + " still refused by the cloud ("));
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        return log_.StartingWith("Set-aside point " + key[11] + " still refused").size() >= 2;
      },
      kPatience));
  EXPECT_EQ(slot.buffer()->CountPoints(), 0u);
  EXPECT_EQ(slot.buffer()->CountSetAside(), 1u);
  std::vector<int64_t> tries;
  for (const Upload& u : UploadsFrom()) {
    if (u.values == std::vector<int>{11}) tries.push_back(u.at);
  }
  ASSERT_GE(tries.size(), 2u);
  EXPECT_GE(tries[1] - tries[0], 400);  // the retry's time, not the back-off's

  stub_.ClearRules();
  ASSERT_TRUE(
      fl::testing::WaitUntil([&] { return slot.buffer()->CountSetAside() == 0; }, kPatience));
  EXPECT_EQ(sender.Figures().points_set_aside, 0u);
  EXPECT_FALSE(sender.Figures().set_aside_retry.has_value());
  std::multiset<int> others;
  for (const Upload& u : UploadsFrom()) {
    if (u.values != std::vector<int>{11}) others.insert(u.values.begin(), u.values.end());
  }
  EXPECT_EQ(others, (std::multiset<int>{10, 12}));
  EXPECT_EQ(log_.StartingWith("Set-aside points taken by the cloud: 1").size(), 2u);
}

}  // namespace
}  // namespace fl::delivery
