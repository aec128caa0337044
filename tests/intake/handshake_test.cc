#include "intake/handshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "log/logger.h"
#include "log/text_formatter.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;
using opcua::DataValue;
using opcua::Variant;

// Records every line of the shared logger while alive.
class CapturedLog : public log::Writer {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(line);
    return OkStatus();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class FakePlc : public PlcSession {
 public:
  Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& ids) override {
    reads.push_back(ids);
    if (read_error) return *read_error;
    return values;
  }
  void WriteValue(const std::string& id, const Variant& value) override {
    EXPECT_EQ(id, config::LogFeedingNode{}.RequestStatus);
    writes.push_back(*value.get_if<uint16_t>());
  }

  std::vector<DataValue> values;
  std::optional<Error> read_error;
  std::vector<std::vector<std::string>> reads;
  std::vector<uint16_t> writes;
};

DataValue Value(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

std::vector<DataValue> Block(int16_t material, int32_t amount, std::string destination,
                             std::string feeder) {
  return {Value(material), Value(amount), Value(std::move(destination)), Value(std::move(feeder))};
}

struct Outcome {
  std::vector<uint16_t> writes;
  std::vector<int64_t> sleeps_ms;
  std::vector<LogFeeding> delivered;
  std::string log;
  std::vector<std::vector<std::string>> reads;
};

Outcome Handle(FakePlc& plc, const DataValue& notification, config::LogFeedingNode nodes = {},
               Status handler_result = OkStatus(),
               FeedingHandshake::TakingCheck taking = nullptr) {
  auto captured = std::make_shared<CapturedLog>();
  log::Log().SetOutput(captured);
  log::Log().SetLevel(log::Level::kDebug);
  Outcome run;
  FeedingHandshake handshake(
      plc, nodes,
      [&](const LogFeeding& f) {
        run.delivered.push_back(f);
        return handler_result;
      },
      [&](std::chrono::milliseconds d) { run.sleeps_ms.push_back(d.count()); }, nullptr,
      std::move(taking));
  handshake.OnRequestStatus(notification);
  log::Log().SetOutput(std::make_shared<log::StderrWriter>());
  log::Log().SetLevel(log::Level::kInfo);
  run.writes = plc.writes;
  run.log = captured->text();
  run.reads = plc.reads;
  return run;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(FeedingHandshake, SuccessfulCycle) {
  FakePlc plc;
  plc.values = Block(7, 57, "R2", "Feeder3");
  Outcome run = Handle(plc, Value(uint16_t{10}));
  EXPECT_EQ(run.writes, (std::vector<uint16_t>{20, 30, 0}));
  EXPECT_EQ(run.sleeps_ms, (std::vector<int64_t>{500, 500, 100}));
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0], (LogFeeding{57, 0, "R2", "", "Feeder3", 7}));
  ASSERT_EQ(run.reads.size(), 1u);
  EXPECT_EQ(run.reads[0].size(), 4u);
  EXPECT_TRUE(Contains(run.log, "level=debug msg=\"OPC UA: Request status changed too: 10\""));
}

TEST(FeedingHandshake, OptionalNodesFollowInOrder) {
  config::LogFeedingNode both;
  both.SourceName = "ns=3;s=src";
  both.LiquidVolume = "ns=3;s=liq";
  FakePlc plc;
  plc.values = Block(7, 57, "R2", "Feeder3");
  plc.values.push_back(Value(std::string("S1")));
  plc.values.push_back(Value(int32_t{300}));
  Outcome run = Handle(plc, Value(uint16_t{10}), both);
  ASSERT_EQ(run.reads.size(), 1u);
  EXPECT_EQ(run.reads[0],
            (std::vector<std::string>{both.MaterialId, both.Amount, both.DestinationName,
                                      both.FeederName, "ns=3;s=src", "ns=3;s=liq"}));
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0], (LogFeeding{57, 300, "R2", "S1", "Feeder3", 7}));

  config::LogFeedingNode liquid_only;
  liquid_only.LiquidVolume = "ns=3;s=liq";
  FakePlc plc2;
  plc2.values = Block(7, 57, "R2", "Feeder3");
  plc2.values.push_back(Value(int32_t{12}));
  Outcome run2 = Handle(plc2, Value(uint16_t{10}), liquid_only);
  ASSERT_EQ(run2.delivered.size(), 1u);
  EXPECT_EQ(run2.delivered[0].liquid_volume, 12);
  EXPECT_EQ(run2.reads[0][4], "ns=3;s=liq");
}

// A stop that comes at the 10 or during the wait before the 20 leaves the 10
// standing for the next start: nothing is written, nothing read or delivered.
TEST(FeedingHandshake, StopBeforeTheTwentyLeavesTheRequestStanding) {
  for (int taken_checks : {0, 1}) {
    SCOPED_TRACE(taken_checks);
    FakePlc plc;
    plc.values = Block(7, 5, "R1", "F");
    int checks = 0;
    Outcome run = Handle(plc, Value(uint16_t{10}), {}, OkStatus(),
                         [&] { return checks++ < taken_checks; });
    EXPECT_TRUE(run.writes.empty());
    EXPECT_TRUE(run.reads.empty());
    EXPECT_TRUE(run.delivered.empty());
    EXPECT_TRUE(Contains(run.log, "the announced feeding is left for the next start")) << run.log;
  }
}

TEST(FeedingHandshake, NotificationsOtherThanRequestOnlyLog) {
  struct Case {
    DataValue notification;
    std::string log_part;
  };
  const Case cases[] = {
      {Value(uint16_t{0}), "msg=\"OPC UA: Request status changed too: 0\""},
      {Value(uint16_t{40}), "msg=\"OPC UA: Request status changed too: 40\""},
      {Value(int16_t{10}), "level=warning msg=\"Unexpected type for request status:int16\""},
      {Value(Variant()), "level=warning msg=\"Unexpected type for request status:<nil>\""},
  };
  for (const Case& c : cases) {
    FakePlc plc;
    Outcome run = Handle(plc, c.notification);
    EXPECT_TRUE(run.writes.empty());
    EXPECT_TRUE(run.sleeps_ms.empty());
    EXPECT_TRUE(run.reads.empty());
    EXPECT_TRUE(Contains(run.log, c.log_part)) << run.log;
  }
}

TEST(FeedingHandshake, FailuresAnswerFortyAndWaitASecond) {
  struct Case {
    const char* name;
    std::vector<DataValue> values;
    std::optional<Error> read_error;
    Status handler_result;
    std::string log_part;
    std::vector<int64_t> sleeps;
    size_t delivered;
  };
  std::vector<DataValue> int16_amount = Block(7, 0, "R2", "Feeder3");
  int16_amount[1] = Value(int16_t{57});
  std::vector<DataValue> missing = Block(7, 57, "R2", "Feeder3");
  missing.pop_back();
  std::vector<DataValue> empty_value = Block(7, 57, "R2", "Feeder3");
  empty_value[2] = DataValue{};
  const Case cases[] = {
      {"read fails",
       {},
       Error("read failed: BadTimeout"),
       OkStatus(),
       "level=info msg=\"read failed: BadTimeout\"",
       {500, 1000},
       0},
      {"amount int16",
       int16_amount,
       std::nullopt,
       OkStatus(),
       "level=info msg=\"unexpected OPC UA type for Amount: int16\"",
       {500, 1000},
       0},
      {"value missing",
       missing,
       std::nullopt,
       OkStatus(),
       "msg=\"missing OPC UA value for FeederName\"",
       {500, 1000},
       0},
      {"value empty",
       empty_value,
       std::nullopt,
       OkStatus(),
       "msg=\"empty OPC UA value for DestinationName\"",
       {500, 1000},
       0},
      {"amount zero",
       Block(7, 0, "R2", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "level=warning msg=\"Invalid log feeding: {0 0 R2  Feeder3 7}\"",
       {500, 1000},
       0},
      {"amount negative",
       Block(7, -5, "R2", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {-5 0 R2  Feeder3 7}\"",
       {500, 1000},
       0},
      {"no destination",
       Block(7, 5, "", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {5 0   Feeder3 7}\"",
       {500, 1000},
       0},
      {"no feeder",
       Block(7, 5, "R1", ""),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {5 0 R1   7}\"",
       {500, 1000},
       0},
      {"handler fails",
       Block(7, 5, "R1", "F"),
       std::nullopt,
       Error("failed to persist points for retry: x"),
       "",
       {500, 500, 1000},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlc plc;
    plc.values = c.values;
    plc.read_error = c.read_error;
    Outcome run = Handle(plc, Value(uint16_t{10}), {}, c.handler_result);
    EXPECT_EQ(run.writes, (std::vector<uint16_t>{20, 40}));
    EXPECT_EQ(run.sleeps_ms, c.sleeps);
    EXPECT_EQ(run.delivered.size(), c.delivered);
    EXPECT_TRUE(Contains(run.log, c.log_part)) << run.log;
  }
}

}  // namespace
}  // namespace fl::intake
