#include "intake/handshake.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "log/logger.h"
#include "log/text_formatter.h"
#include "opcua/encoding/status_code.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;
using feeding::TakenFeeding;
using ::fl::testing::Contains;
using ::fl::testing::CountOf;
using opcua::DataValue;
using opcua::Variant;

// Sets the value alone; the other fields of the DataValue keep their defaults.
DataValue Value(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

// The values stand in the order in which the handshake asks for the nodes: MaterialId, Amount,
// DestinationName, FeederName. The handshake matches them by position and checks their types, so
// the int16_t and int32_t here matter: an int16 amount is answered with 40. LogFeeding orders its
// fields differently, with the amount first and the material last.
std::vector<DataValue> Block(int16_t material, int32_t amount, std::string destination,
                             std::string feeder) {
  return {Value(material), Value(amount), Value(std::move(destination)), Value(std::move(feeder))};
}

// The kind of error the handshake tries again after a pause. A refusal such as
// kBadUserAccessDenied is final instead, so the two must not be mixed up in a fault.
Error LinkDown() { return opcua::StatusError(opcua::kBadConnectionClosed, "connection closed"); }

// A PLC as the handshake sees it: the request status, the data block, and
// faults played on chosen requests, in order: a link failure, or (with
// `code`) the server's answer of that status.
class FakePlc : public PlcAccess {
 public:
  enum class Op { kWrite, kStatusRead, kBlockRead };
  struct Fault {
    Op op;
    uint16_t value = 0;                // for kWrite: the value whose write fails
    bool applied = false;              // the write was carried out, its answer lost
    std::optional<uint16_t> plc_sets;  // what the PLC itself writes meanwhile
    uint32_t code = 0;                 // the server answers this status instead
    int skip = 0;                      // requests of the kind let through before it
  };

  Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& ids) override {
    const bool status_read =
        ids == std::vector<std::string>{config::LogFeedingNode{}.request_status};
    if (std::optional<Fault> fault = TakeFault(status_read ? Op::kStatusRead : Op::kBlockRead, 0)) {
      if (fault->code == 0) return LinkDown();
      DataValue bad;
      bad.status = fault->code;
      if (status_read) return std::vector<DataValue>{bad};
      std::vector<DataValue> values = block;
      values.back() = bad;
      return values;
    }
    if (status_read) return std::vector<DataValue>{status_as ? Value(*status_as) : Value(status)};
    reads.push_back(ids);
    if (sets_after_block_read) status = *std::exchange(sets_after_block_read, std::nullopt);
    if (block_error) return *block_error;
    return block;
  }
  Result<uint32_t> WriteValue(const std::string& id, const Variant& value) override {
    EXPECT_EQ(id, config::LogFeedingNode{}.request_status);
    const uint16_t v = *value.get_if<uint16_t>();
    if (std::optional<Fault> fault = TakeFault(Op::kWrite, v)) {
      if (fault->code != 0) return fault->code;
      if (fault->applied) Apply(v);
      return LinkDown();
    }
    if (refuse == v) return opcua::kBadUserAccessDenied;
    Apply(v);
    if (next_after && next_after->first == v) status = std::exchange(next_after, {})->second;
    return opcua::kGood;
  }

  uint16_t status = 0;
  std::optional<Variant> status_as;  // a status read gives this instead
  std::vector<DataValue> block = Block(7, 57, "R2", "Feeder3");
  std::optional<Error> block_error;
  std::optional<uint16_t> refuse;                 // writes of this value are refused for good
  std::optional<uint16_t> sets_after_block_read;  // what the PLC writes after the next one
  // The PLC's next feeding right after our write of `first`: it sets `second`.
  std::optional<std::pair<uint16_t, uint16_t>> next_after;
  std::deque<Fault> faults;
  std::vector<uint16_t> writes;                 // carried out, in order
  std::vector<std::vector<std::string>> reads;  // of the data block

 private:
  void Apply(uint16_t v) {
    status = v;
    writes.push_back(v);
  }
  std::optional<Fault> TakeFault(Op op, uint16_t value) {
    if (faults.empty() || faults.front().op != op ||
        (op == Op::kWrite && faults.front().value != value)) {
      return std::nullopt;
    }
    if (faults.front().skip > 0) {
      --faults.front().skip;
      return std::nullopt;
    }
    Fault fault = faults.front();
    faults.pop_front();
    if (fault.plc_sets) status = *fault.plc_sets;
    return fault;
  }
};

// Holds at most one feeding, as Keep replaces what is there. keeps counts the calls and is not
// lowered by Forget, so a test can tell that a feeding was kept even after it has been forgotten.
class FakeJournal : public feeding::FeedingJournal {
 public:
  Status Keep(const TakenFeeding& taken) override {
    kept = taken;
    ++keeps;
    return OkStatus();
  }
  Result<std::optional<TakenFeeding>> Kept() override { return kept; }
  Status Forget() override {
    kept.reset();
    return OkStatus();
  }

  std::optional<TakenFeeding> kept;
  int keeps = 0;
};

// One handshake over a FakePlc and a FakeJournal, on a clock that moves
// only with its waits, recording what it does.
class Observed {
 public:
  using Clock = FeedingHandshake::Clock;

  explicit Observed(FakePlc& plc, FakeJournal& journal, config::LogFeedingNode nodes = {})
      : captured_(log::Level::kDebug),
        handshake_(
            plc, nodes,
            [this](const TakenFeeding& f) {
              delivered.push_back(f);
              return handler_result;
            },
            journal,
            HandshakeWaits{.sleep =
                               [this](std::chrono::milliseconds d) {
                                 sleeps.push_back(d.count());
                                 now_ += d;
                               },
                           .pause =
                               [this](std::chrono::milliseconds d) {
                                 if (d.count() > 0) pauses.push_back(d.count());
                                 now_ += d;
                                 return static_cast<int>(pauses.size()) <= pauses_allowed;
                               },
                           .now = [this] { return now_; }},
            [this](uint16_t answer, bool refused) {
              answers.push_back({answer, refused});
            }) {}

  FeedingHandshake& handshake() { return handshake_; }
  std::string log() { return captured_.FormattedText(); }
  Clock::time_point now() const { return now_; }

  // Makes the looks the handshake asks for, the clock moved on to each,
  // until it asks for none or `most` were made; `before` runs before each,
  // with its number from 0. The pauses the handshake asked for between them.
  std::vector<int64_t> RunLooks(int most = 20, const std::function<void(int)>& before = nullptr) {
    std::vector<int64_t> waited;
    for (int n = 0; n < most && handshake_.NextLook(); ++n) {
      const Clock::time_point due = *handshake_.NextLook();
      waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(due - now_).count());
      now_ = std::max(now_, due);
      if (before) before(n);
      handshake_.OnLookDue();
    }
    return waited;
  }

  // What the delivery callback returns; an error here makes the handshake answer 40 instead of 30.
  Status handler_result = OkStatus();
  // The service stops with the pause after this many (the stop cuts it short).
  int pauses_allowed = 1000;
  std::vector<int64_t> sleeps;
  std::vector<int64_t> pauses;
  std::vector<TakenFeeding> delivered;
  // The answer and whether the PLC refused it. The 20 and the closing 0 are not answers: writes of
  // {20, 30, 0} give the single entry {30, false}.
  std::vector<std::pair<uint16_t, bool>> answers;

 private:
  testing::LogCapture captured_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  FeedingHandshake handshake_;
};

using Writes = std::vector<uint16_t>;

TEST(FeedingHandshake, TenIsTakenAfterALookAndKeptUntilAnswered) {
  FakePlc plc;
  plc.status = 10;
  FakeJournal journal;
  Observed run(plc, journal);
  // A lower bound for taken_at, which is the time of taking and not a value from the PLC.
  const auto before = std::chrono::system_clock::now();
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  EXPECT_EQ(plc.writes, (Writes{20, 30, 0}));
  EXPECT_EQ(run.pauses, (std::vector<int64_t>{500}));  // before the look
  // The 500 is spent on a feeding that reaches the handler, the 100 on a good answer. A failing
  // handler gives {500, 1000} and an unusable block {1000}.
  EXPECT_EQ(run.sleeps, (std::vector<int64_t>{500, 100}));
  ASSERT_EQ(run.delivered.size(), 1u);
  // The block 7, 57, R2, Feeder3 ends up as amount 57, liquid volume 0, destination R2, no source,
  // feeder Feeder3 and material 7.
  EXPECT_EQ(run.delivered[0].feeding, (LogFeeding{57, 0, "R2", "", "Feeder3", 7}));
  EXPECT_GE(run.delivered[0].taken_at, before);
  ASSERT_EQ(plc.reads.size(), 1u);
  // The optional source and liquid volume nodes are not configured here and so are not asked for.
  EXPECT_EQ(plc.reads[0].size(), 4u);
  EXPECT_EQ(journal.keeps, 1);
  EXPECT_FALSE(journal.kept.has_value());  // forgotten once answered
  EXPECT_EQ(run.answers, (std::vector<std::pair<uint16_t, bool>>{{30, false}}));
  EXPECT_TRUE(Contains(run.log(), "level=debug msg=\"OPC UA: Request status changed too: 10\""));
}

// A notification of 10 whose 10 no longer stands (sent again after a
// reconnection, say) takes nothing; a 30 it finds standing gets its 0.
TEST(FeedingHandshake, NotificationIsOnlyAReasonToLook) {
  const struct {
    uint16_t now;
    Writes writes;
  } cases[] = {{0, {}}, {30, {0}}, {40, {}}, {5, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    FakePlc plc;
    plc.status = c.now;
    FakeJournal journal;
    Observed run(plc, journal);
    const uint16_t now = std::exchange(plc.status, 0);
    run.handshake().OnResync();
    plc.status = now;
    run.handshake().OnRequestStatus(Value(uint16_t{10}));
    run.RunLooks();
    EXPECT_EQ(plc.writes, c.writes);
    EXPECT_TRUE(run.delivered.empty());
  }
}

TEST(FeedingHandshake, StartActsOnWhatTheLastRunLeft) {
  const TakenFeeding stale{LogFeeding{9, 0, "R9", "", "F9", 1},
                           std::chrono::system_clock::time_point(std::chrono::seconds(1000)),
                           "Maize"};
  const struct {
    const char* name;
    uint16_t status;
    std::optional<TakenFeeding> kept;
    Writes writes;
    int delivers_kept;  // how many deliveries are the kept feeding, first
    bool reads_block;
    const char* log_part;
  } cases[] = {
      {"idle", 0, std::nullopt, {}, 0, false, ""},
      // The PLC moved on without holding its answer: the kept feeding goes
      // out again as the same point, never lost.
      {"idle, kept feeding", 0, stale, {}, 1, false, "The PLC moved on from the kept feeding"},
      {"announced", 10, std::nullopt, {20, 30, 0}, 0, true, ""},
      {"announced over a kept feeding", 10, stale, {20, 30, 0}, 1, true, ""},
      {"taken, nothing kept",
       20,
       std::nullopt,
       {30, 0},
       0,
       true,
       "msg=\"Request status is 20 at start: finishing the feeding the previous run took\""},
      {"taken and kept",
       20,
       stale,
       {30, 0},
       1,
       false,
       "msg=\"Sending the kept feeding again as the same point: {9 0 R9  F9 1}\""},
      {"delivered", 30, stale, {0}, 0, false, ""},
      {"failed", 40, stale, {0}, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlc plc;
    plc.status = c.status;
    FakeJournal journal;
    journal.kept = c.kept;
    Observed run(plc, journal);
    run.handshake().OnResync();
    run.RunLooks();
    EXPECT_EQ(plc.writes, c.writes);
    EXPECT_EQ(plc.reads.size(), c.reads_block ? 1u : 0u);
    ASSERT_EQ(run.delivered.size(), c.delivers_kept + (c.reads_block ? 1u : 0u));
    if (c.delivers_kept) {
      EXPECT_EQ(run.delivered[0], stale);  // the substrate name and all
    }
    if (c.reads_block) {
      EXPECT_NE(run.delivered.back().taken_at, stale.taken_at);
    }
    EXPECT_FALSE(journal.kept.has_value());
    EXPECT_TRUE(Contains(run.log(), c.log_part)) << run.log();
  }
}

// After a failed write the handshake reads the status before it writes again. If the 20 got
// through and only its answer was lost, the read gives 20 and the write is not repeated, which is
// why both kinds of fault expect the same writes.
TEST(FeedingHandshake, LinkFailuresAreTriedAgainWithoutDoublingAWrite) {
  using Op = FakePlc::Op;
  const struct {
    const char* name;
    std::deque<FakePlc::Fault> faults;
    Writes writes;
    uint16_t status_after;
    // The first 500 is the wait before the look; the rest are retries whose length doubles. One
    // failed write and three failed status reads give 500, 1000, 2000 and 4000 after it.
    std::vector<int64_t> pauses;
  } cases[] = {
      {"20 not carried out", {{Op::kWrite, 20}}, {20, 30, 0}, 0, {500, 500}},
      {"20 carried out, answer lost", {{Op::kWrite, 20, true}}, {20, 30, 0}, 0, {500, 500}},
      {"link down for a while at the 20",
       {{Op::kWrite, 20}, {Op::kStatusRead}, {Op::kStatusRead}, {Op::kStatusRead}},
       {20, 30, 0},
       0,
       {500, 500, 1000, 2000, 4000}},
      {"block read", {{Op::kBlockRead}, {Op::kBlockRead}}, {20, 30, 0}, 0, {500, 500, 1000}},
      {"30 carried out, answer lost", {{Op::kWrite, 30, true}}, {20, 30, 0}, 0, {500, 500}},
      // The PLC took the 30 and announced its next feeding before the 0
      // could be written again: its 10 is not overwritten.
      {"0 after the PLC moved on", {{Op::kWrite, 0, false, 10}}, {20, 30}, 10, {500, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlc plc;
    plc.status = 10;
    plc.faults = c.faults;
    FakeJournal journal;
    Observed run(plc, journal);
    run.handshake().OnRequestStatus(Value(uint16_t{10}));
    // Shows that every planned fault was really met; a leftover would mean that the case tested
    // less than its name says.
    EXPECT_TRUE(plc.faults.empty());
    EXPECT_EQ(plc.writes, c.writes);
    EXPECT_EQ(plc.status, c.status_after);
    EXPECT_EQ(run.pauses, c.pauses);
    // Trying a request again must not deliver the feeding twice.
    EXPECT_EQ(run.delivered.size(), 1u);
  }
}

// A PLC that announces its next feeding over the 20: the answer is not
// written over that 10, which is taken next; the first feeding is not sent
// twice.
TEST(FeedingHandshake, AnswerIsNotWrittenOverANewTen) {
  FakePlc plc;
  plc.status = 10;
  plc.sets_after_block_read = 10;
  FakeJournal journal;
  Observed run(plc, journal);
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  EXPECT_EQ(plc.writes, (Writes{20}));
  EXPECT_EQ(plc.status, 10);
  EXPECT_TRUE(Contains(run.log(), "Request status 30 not written: the PLC has set 10"));
  run.RunLooks();
  EXPECT_EQ(plc.writes, (Writes{20, 20, 30, 0}));
  EXPECT_EQ(run.delivered.size(), 2u);
  EXPECT_EQ(plc.reads.size(), 2u);
  EXPECT_FALSE(journal.kept.has_value());
}

TEST(FeedingHandshake, StartReadsTheStatusAgainUntilItCan) {
  FakePlc plc;
  plc.status = 20;
  plc.faults = {{FakePlc::Op::kStatusRead}, {FakePlc::Op::kStatusRead}};
  FakeJournal journal;
  Observed run(plc, journal);
  run.handshake().OnResync();
  EXPECT_EQ(plc.writes, (Writes{30, 0}));
  // Both pauses are retries of the status read. A 20 found at start has no wait of 500 ahead of
  // it, unlike a 10.
  EXPECT_EQ(run.pauses, (std::vector<int64_t>{500, 1000}));
}

// A request status of another type at start is read, not missing: it is
// reported once and not read again, so that the callback thread is free for
// the notifications that follow.
TEST(FeedingHandshake, WrongTypedStatusAtStartIsNotReadAgain) {
  FakePlc plc;
  // The number is a valid request, so only its type can be the reason for leaving it alone.
  plc.status_as = Variant(int16_t{10});
  FakeJournal journal;
  Observed run(plc, journal);
  run.pauses_allowed = 1;  // a retry would show as a pause
  run.handshake().OnResync();
  EXPECT_TRUE(run.pauses.empty());
  EXPECT_TRUE(plc.writes.empty());
  EXPECT_TRUE(Contains(run.log(),
                       "Request status not read: request status: unexpected OPC UA "
                       "type int16"))
      << run.log();
}

// A stop while the 30 cannot be written leaves the 20 and the kept feeding;
// the next start sends the same point again and answers.
TEST(FeedingHandshake, StopLeavesTheTakenFeedingForTheNextStart) {
  FakePlc plc;
  plc.status = 10;
  // The 20 goes through because the front fault waits for a 30. The wait before the look uses up
  // the one allowed pause, and the retry after the failed 30 meets the stop.
  plc.faults = {{FakePlc::Op::kWrite, 30}, {FakePlc::Op::kStatusRead}};
  FakeJournal journal;
  TakenFeeding first;
  {
    // The block ends the first run before the next one is built, so its destructor cannot take the
    // logger away from the second. The PLC and the journal carry their state across, as they would
    // over a restart.
    Observed run(plc, journal);
    run.pauses_allowed = 1;  // the stop comes with the first retry
    run.handshake().OnResync();
    EXPECT_EQ(plc.writes, (Writes{20}));
    EXPECT_EQ(run.pauses.front(), 500);  // a 10 found by a look waits as a notified one
    ASSERT_EQ(run.delivered.size(), 1u);
    first = run.delivered[0];
    EXPECT_EQ(journal.kept, first);
  }
  Observed next(plc, journal);
  next.handshake().OnResync();
  // writes spans both runs: the 20 is from the first, the 30 and the 0 are from the second.
  EXPECT_EQ(plc.writes, (Writes{20, 30, 0}));
  ASSERT_EQ(next.delivered.size(), 1u);
  EXPECT_EQ(next.delivered[0], first);  // the same point
  EXPECT_FALSE(journal.kept.has_value());
}

TEST(FeedingHandshake, StopBeforeTheTwentyLeavesTheRequestStanding) {
  FakePlc plc;
  plc.status = 10;
  FakeJournal journal;
  Observed run(plc, journal);
  // The very first pause, the one before the look, is already cut short, so the handshake ends
  // before it has touched the PLC.
  run.pauses_allowed = 0;
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  EXPECT_TRUE(plc.writes.empty());
  EXPECT_TRUE(plc.reads.empty());
  EXPECT_TRUE(run.delivered.empty());
  EXPECT_TRUE(Contains(run.log(), "the announced feeding is left for the next start")) << run.log();
}

// A write the PLC refuses for good is not repeated at once: the later looks
// try it again, pausing longer each time, and the feeding stays as it was (a
// refused 20 leaves it announced, a refused 30 keeps it, delivered once).
TEST(FeedingHandshake, RefusedWritesAreTriedAgainByLaterLooks) {
  FakePlc plc;
  plc.status = 10;
  plc.refuse = 30;
  FakeJournal journal;
  Observed run(plc, journal);
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  EXPECT_EQ(plc.writes, (Writes{20}));
  EXPECT_EQ(run.answers, (std::vector<std::pair<uint16_t, bool>>{{30, true}}));
  EXPECT_TRUE(journal.kept.has_value());
  std::vector<int64_t> waited = run.RunLooks(3);
  EXPECT_EQ(waited, (std::vector<int64_t>{500, 1000, 2000}));
  EXPECT_EQ(CountOf(run.log(), "level=warning msg=\"Request status 30 refused"), 1);
  plc.refuse.reset();  // the PLC takes it now
  run.RunLooks();
  EXPECT_EQ(plc.writes, (Writes{20, 30, 0}));
  EXPECT_EQ(run.delivered.size(), 1u);
  EXPECT_FALSE(journal.kept.has_value());

  FakePlc read_only;
  read_only.status = 10;
  read_only.refuse = 20;
  FakeJournal none;
  Observed untaken(read_only, none);
  untaken.handshake().OnRequestStatus(Value(uint16_t{10}));
  untaken.RunLooks(4);
  EXPECT_TRUE(read_only.writes.empty());
  EXPECT_TRUE(untaken.delivered.empty());
  EXPECT_EQ(read_only.status, 10);
  EXPECT_TRUE(Contains(untaken.log(), "the announced feeding is not taken")) << untaken.log();
  read_only.refuse.reset();
  untaken.RunLooks();
  EXPECT_EQ(read_only.writes, (Writes{20, 30, 0}));
  EXPECT_EQ(untaken.delivered.size(), 1u);
}

// The PLC announces its next feeding right after an answer: that is a new
// feeding, and the one answered is not sent again, whichever the answer.
TEST(FeedingHandshake, NextFeedingRightAfterAnAnswerIsANewOne) {
  for (bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "after a 30" : "after a 40");
    FakePlc plc;
    plc.status = 10;
    plc.next_after = {delivered ? 30 : 40, 10};
    FakeJournal journal;
    Observed run(plc, journal);
    run.handler_result = delivered ? OkStatus() : Error("failed to persist points for retry: x");
    run.handshake().OnRequestStatus(Value(uint16_t{10}));
    run.handler_result = OkStatus();
    run.RunLooks();
    EXPECT_EQ(plc.writes, (Writes{20, delivered ? uint16_t{30} : uint16_t{40}, 20, 30, 0}));
    EXPECT_EQ(run.delivered.size(), 2u);
    EXPECT_EQ(plc.reads.size(), 2u);
    EXPECT_FALSE(journal.kept.has_value());
  }
}

// Answers of the server that may pass (after its restart, under load) are
// tried again like a link failure: nothing is lost, answered 40 or doubled.
TEST(FeedingHandshake, PassingRefusalsAreTriedAgain) {
  using Op = FakePlc::Op;
  const uint32_t waiting = opcua::kBadWaitingForInitialData;
  const uint32_t busy = opcua::kBadResourceUnavailable;
  const struct {
    const char* name;
    std::deque<FakePlc::Fault> faults;
  } cases[] = {
      {"status read of the look", {{Op::kStatusRead, 0, false, {}, waiting}}},
      {"status read of the look, twice",
       {{Op::kStatusRead, 0, false, {}, waiting}, {Op::kStatusRead, 0, false, {}, waiting}}},
      {"20 refused", {{Op::kWrite, 20, false, {}, busy}}},
      {"block read", {{Op::kBlockRead, 0, false, {}, waiting}}},
      {"status read before the 30", {{Op::kStatusRead, 0, false, {}, waiting, 1}}},
      {"30 refused", {{Op::kWrite, 30, false, {}, opcua::kBadTooManyOperations}}},
      {"status read before the 0", {{Op::kStatusRead, 0, false, {}, busy, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlc plc;
    plc.status = 10;
    plc.faults = c.faults;
    FakeJournal journal;
    Observed run(plc, journal);
    run.handshake().OnRequestStatus(Value(uint16_t{10}));
    run.RunLooks();
    EXPECT_EQ(plc.writes, (Writes{20, 30, 0}));
    EXPECT_EQ(run.delivered.size(), 1u);
    EXPECT_EQ(plc.reads.size(), 1u);
    EXPECT_FALSE(journal.kept.has_value());
  }
}

// A server that samples the request status slowly: after the 0 the
// handshake looks until the 0 has stood for a sampling interval, so that a 10
// the PLC sets right after the 0 is taken although no notification comes.
TEST(FeedingHandshake, LooksAfterTheZeroUntilTheSamplerHasSeenIt) {
  FakePlc plc;
  plc.status = 10;
  FakeJournal journal;
  Observed run(plc, journal);
  run.handshake().SetSamplingInterval(std::chrono::seconds(5));
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  const Observed::Clock::time_point zero_at = run.now();
  ASSERT_EQ(plc.writes, (Writes{20, 30, 0}));
  ASSERT_TRUE(run.handshake().NextLook().has_value());
  EXPECT_EQ(*run.handshake().NextLook() - zero_at, std::chrono::milliseconds(500));
  // Nothing more: a look at 0.5 s, one once the sampler has seen the 0.
  EXPECT_EQ(run.RunLooks(), (std::vector<int64_t>{500, 5000}));
  EXPECT_FALSE(run.handshake().NextLook().has_value());

  // The next 10, set before the sampler saw the 0: taken by the looks.
  plc.status = 10;
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  run.RunLooks(5, [&](int n) {
    if (n == 0) plc.status = 10;
  });
  EXPECT_EQ(plc.writes, (Writes{20, 30, 0, 20, 30, 0, 20, 30, 0}));
  EXPECT_EQ(run.delivered.size(), 3u);
}

TEST(FeedingHandshake, OptionalNodesFollowInOrder) {
  config::LogFeedingNode both;
  both.source_name = "ns=3;s=src";
  both.liquid_volume = "ns=3;s=liq";
  FakePlc plc;
  plc.status = 10;
  plc.block.push_back(Value(std::string("S1")));
  plc.block.push_back(Value(int32_t{300}));
  FakeJournal journal;
  Observed run(plc, journal, both);
  run.handshake().OnRequestStatus(Value(uint16_t{10}));
  ASSERT_EQ(plc.reads.size(), 1u);
  EXPECT_EQ(plc.reads[0],
            (std::vector<std::string>{both.material_id, both.amount, both.destination_name,
                                      both.feeder_name, "ns=3;s=src", "ns=3;s=liq"}));
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0].feeding, (LogFeeding{57, 300, "R2", "S1", "Feeder3", 7}));

  config::LogFeedingNode liquid_only;
  liquid_only.liquid_volume = "ns=3;s=liq";
  FakePlc plc2;
  plc2.status = 10;
  plc2.block.push_back(Value(int32_t{12}));
  Observed run2(plc2, journal, liquid_only);
  run2.handshake().OnRequestStatus(Value(uint16_t{10}));
  ASSERT_EQ(run2.delivered.size(), 1u);
  EXPECT_EQ(run2.delivered[0].feeding.liquid_volume, 12);
  EXPECT_EQ(plc2.reads[0][4], "ns=3;s=liq");
}

TEST(FeedingHandshake, NotificationsOtherThanRequestOnlyLog) {
  const struct {
    DataValue notification;
    std::string log_part;
  } cases[] = {
      {Value(uint16_t{0}), "msg=\"OPC UA: Request status changed too: 0\""},
      {Value(uint16_t{40}), "msg=\"OPC UA: Request status changed too: 40\""},
      {Value(int16_t{10}), "level=warning msg=\"Unexpected type for request status:int16\""},
      {Value(Variant()), "level=warning msg=\"Unexpected type for request status:<nil>\""},
  };
  for (const auto& c : cases) {
    FakePlc plc;
    // A real request stands at the PLC, so a handshake that looked after one of these
    // notifications would take it and show up in writes.
    plc.status = 10;
    FakeJournal journal;
    Observed run(plc, journal);
    run.handshake().OnRequestStatus(c.notification);
    EXPECT_TRUE(plc.writes.empty());
    EXPECT_TRUE(run.sleeps.empty());
    EXPECT_TRUE(plc.reads.empty());
    EXPECT_TRUE(Contains(run.log(), c.log_part)) << run.log();
  }
}

TEST(FeedingHandshake, FailuresAnswerFortyAndWaitASecond) {
  std::vector<DataValue> int16_amount = Block(7, 0, "R2", "Feeder3");
  int16_amount[1] = Value(int16_t{57});
  std::vector<DataValue> missing = Block(7, 57, "R2", "Feeder3");
  missing.pop_back();
  std::vector<DataValue> empty_value = Block(7, 57, "R2", "Feeder3");
  empty_value[2] = DataValue{};
  const struct {
    const char* name;
    std::vector<DataValue> values;
    std::optional<Error> read_error;
    Status handler_result;
    std::string log_part;
    std::vector<int64_t> sleeps;
    size_t delivered;
  } cases[] = {
      {"read refused",
       {},
       opcua::ErrorWithCode(opcua::kBadUserAccessDenied, "BadUserAccessDenied"),
       OkStatus(),
       "level=info msg=BadUserAccessDenied",
       {1000},
       0},
      {"amount int16",
       int16_amount,
       std::nullopt,
       OkStatus(),
       "level=info msg=\"unexpected OPC UA type for Amount: int16\"",
       {1000},
       0},
      {"value missing",
       missing,
       std::nullopt,
       OkStatus(),
       "msg=\"missing OPC UA value for FeederName\"",
       {1000},
       0},
      {"value empty",
       empty_value,
       std::nullopt,
       OkStatus(),
       "msg=\"empty OPC UA value for DestinationName\"",
       {1000},
       0},
      {"amount zero",
       Block(7, 0, "R2", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "level=warning msg=\"Invalid log feeding: {0 0 R2  Feeder3 7}\"",
       {1000},
       0},
      {"amount negative",
       Block(7, -5, "R2", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {-5 0 R2  Feeder3 7}\"",
       {1000},
       0},
      {"no destination",
       Block(7, 5, "", "Feeder3"),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {5 0   Feeder3 7}\"",
       {1000},
       0},
      {"no feeder",
       Block(7, 5, "R1", ""),
       std::nullopt,
       OkStatus(),
       "msg=\"Invalid log feeding: {5 0 R1   7}\"",
       {1000},
       0},
      {"handler fails",
       Block(7, 5, "R1", "F"),
       std::nullopt,
       Error("failed to persist points for retry: x"),
       "",
       {500, 1000},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlc plc;
    plc.status = 10;
    plc.block = c.values;
    plc.block_error = c.read_error;
    FakeJournal journal;
    Observed run(plc, journal);
    run.handler_result = c.handler_result;
    run.handshake().OnRequestStatus(Value(uint16_t{10}));
    EXPECT_EQ(plc.writes, (Writes{20, 40}));
    EXPECT_EQ(run.sleeps, c.sleeps);
    EXPECT_EQ(run.delivered.size(), c.delivered);
    EXPECT_EQ(run.answers, (std::vector<std::pair<uint16_t, bool>>{{40, false}}));
    EXPECT_FALSE(journal.kept.has_value());
    EXPECT_TRUE(Contains(run.log(), c.log_part)) << run.log();
  }
}

}  // namespace
}  // namespace fl::intake
