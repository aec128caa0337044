/*
 * Checks the encoded form of a taken feeding, the one-line text of a feeding, and the generated
 * test feedings with the source that hands them to a handler. The source tests run that handler on
 * another thread and steer it with atomics and promises, so that a stop meets it at a known point.
 * Stop has to block until a handler in progress has returned, since the checks after it read what
 * the handler left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "feeding/log_feeding.h"
#include "feeding/taken_feeding.h"
#include "intake/test_feeding.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;

TEST(TakenFeedingText, ReadsBackExactlyAndRefusesDamage) {
  // The nanosecond count is not a multiple of 256, the spacing of doubles at that size, so a
  // decoder that went through a double would fail the equality below.
  const feeding::TakenFeeding taken{
      LogFeeding{57, -3, "Fermenter \"1\"", "S\u00fc", "Feeder;A", -7},
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1797535179697123456))};
  feeding::TakenFeeding named = taken;
  // The first record leaves the substrate name unset and this one sets it, so both forms have to
  // read back.
  named.substrate_name = "Mais \"fein\"";
  for (const feeding::TakenFeeding& t : {taken, named}) {
    Result<feeding::TakenFeeding> back = feeding::DecodeTakenFeeding(EncodeTakenFeeding(t));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
  }
  // The last two texts have every field, each with one fault: 40000 is above 32767, the most an
  // int16_t material can hold, and the substrate name is a number.
  for (const char* damaged :
       {"", "[]", "{\"amount\":1}", "{\"amount\":\"x\"}",
        R"({"amount":1,"liquidVolume":0,"destinationName":"R","sourceName":"",)"
        R"("feederName":"F","materialId":40000,"takenAtNs":1})",
        R"({"amount":1,"liquidVolume":0,"destinationName":"R","sourceName":"",)"
        R"("feederName":"F","materialId":4,"takenAtNs":1,"substrateName":7})"}) {
    EXPECT_FALSE(feeding::DecodeTakenFeeding(damaged).ok()) << damaged;
  }
}

TEST(LogFeedingText, Table) {
  EXPECT_EQ(ToText(LogFeeding{0, 0, "R1", "", "Feeder1", 7}), "{0 0 R1  Feeder1 7}");
  EXPECT_EQ(ToText(LogFeeding{55, 3, "R2", "S1", "Feeder4", 42}), "{55 3 R2 S1 Feeder4 42}");
  // Empty names keep their separators: three of them between -1 and -3 give four spaces in a row.
  EXPECT_EQ(ToText(LogFeeding{-5, -1, "", "", "", -3}), "{-5 -1    -3}");
}

TEST(TestFeedingGenerator, ChoicesStayInRangeAndCoverAllValues) {
  TestFeedingGenerator gen(12345);
  std::set<std::string> feeders, destinations;
  std::set<int32_t> amounts;
  for (int i = 0; i < 5000; ++i) {
    LogFeeding f = gen.Next();
    EXPECT_GE(f.amount, 1);
    EXPECT_LE(f.amount, 100);
    EXPECT_EQ(f.material_id, 42);
    EXPECT_EQ(f.source_name, "");
    EXPECT_EQ(f.liquid_volume, 0);
    feeders.insert(f.feeder_name);
    destinations.insert(f.destination_name);
    amounts.insert(f.amount);
  }
  EXPECT_EQ(feeders,
            (std::set<std::string>{"Feeder1", "Feeder2", "Feeder3", "Feeder4", "Feeder5"}));
  EXPECT_EQ(destinations, (std::set<std::string>{"R1", "R2", "R3"}));
  // With the bounds checked in the loop, 100 distinct amounts mean that each value from 1 to 100
  // came up.
  EXPECT_EQ(amounts.size(), 100u);
}

using namespace std::chrono_literals;

// A stop during the pause between feedings ends the source at once; a stop
// while the handler works waits for it, and hurries it after the patience.
TEST(TestFeedingSource, StopEndsThePauseAndLetsTheFeedingInHandFinish) {
  {
    std::atomic<int> calls{0};
    TestFeedingSource source(
        [&](const feeding::TakenFeeding&) {
          ++calls;
          return OkStatus();
        },
        1h);
    ASSERT_TRUE(source.Start().ok());
    while (calls.load() == 0) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    // The hour's pause has to be interrupted: the 5 s limit is below the 10 s patience, so waiting
    // out either one fails the test.
    source.Stop({.cloud_after = 10s, .cut_cloud = [] { ADD_FAILURE() << "nothing to hurry"; }});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(calls.load(), 1);
  }
  {
    // Declared before the source, so they outlive it and its handler. A promise can be set only
    // once, and the 1h pause keeps a second feeding from doing so.
    std::promise<void> entered, hurried;
    std::shared_future<void> hurry_seen = hurried.get_future().share();
    std::atomic<bool> finished{false};
    TestFeedingSource source(
        [&](const feeding::TakenFeeding&) {
          entered.set_value();
          hurry_seen.wait();  // a slow cloud, cut short by the hurry
          finished = true;
          return OkStatus();
        },
        1h);
    ASSERT_TRUE(source.Start().ok());
    entered.get_future().wait();
    source.Stop({.cloud_after = 50ms, .cut_cloud = [&] { hurried.set_value(); }});
    // True only if Stop waited for the handler, which the hurry releases after about 50 ms.
    EXPECT_TRUE(finished.load());
  }
  {
    // Cutting the cloud short does not end it (a PLC that answers slowly):
    // the second cut, of the PLC link, comes later.
    std::promise<void> entered, cut;
    std::shared_future<void> cut_seen = cut.get_future().share();
    TestFeedingSource source(
        [&](const feeding::TakenFeeding&) {
          entered.set_value();
          cut_seen.wait();
          return OkStatus();
        },
        1h);
    ASSERT_TRUE(source.Start().ok());
    entered.get_future().wait();
    std::atomic<int> cloud_cuts{0};
    const auto start = std::chrono::steady_clock::now();
    // The handler waits for the second cut alone: the first, at 20 ms, is just counted, and Stop
    // goes on waiting until the one at 200 ms frees it.
    source.Stop({.cloud_after = 20ms,
                 .cut_cloud = [&] { ++cloud_cuts; },
                 .plc_after = 200ms,
                 .cut_plc = [&] { cut.set_value(); }});
    EXPECT_EQ(cloud_cuts.load(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
}

// The service's stop may come while its delivery thread is still before the
// source's Start (the start-up send): that late Start starts nothing.
TEST(TestFeedingSource, StartAfterStopStartsNothing) {
  std::atomic<int> calls{0};
  TestFeedingSource source(
      [&](const feeding::TakenFeeding&) {
        ++calls;
        return OkStatus();
      },
      1ms);
  // Joining before Start fixes the order, stop first, though the two calls come from different
  // threads.
  std::thread stopper([&] { source.Stop({}); });
  stopper.join();
  ASSERT_TRUE(source.Start().ok());
  std::this_thread::sleep_for(50ms);  // a started thread would have fed at once
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace fl::intake
