// The service's start in PLC mode when the point buffer is in the way: a
// full disk under the buffer, and a start-up send of buffered points that the
// cloud answers slowly while the PLC announces a feeding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "point/test_points.h"
#include "store/point_buffer.h"
#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::Contains;
using testing::IsolatedService;
using testing::NowMs;
using testing::PlcSim;
using testing::PlcWrite;
using testing::WaitUntil;

class StartUp : public ::testing::Test {
 protected:
  testing::Subprocess& Start(const std::map<std::string, std::string>& extra = {}) {
    return rig_.StartNoWait(extra);
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return Contains(svc_.process().Stderr(), text); }, timeout);
  }

  std::vector<PlcWrite> Feed(int amount, const std::vector<int>& answers) {
    return rig_.Feed(amount, answers);
  }

  // The amounts of the uploaded feeding points, in upload order.
  std::vector<int> UploadedAmounts() {
    std::vector<int> amounts;
    for (const json& r : json::parse(stub_.Requests())) {
      if (r["method"] != "POST" || !Contains(r["path"].get<std::string>(), "/livedata/")) continue;
      for (const json& point : json::parse(r["body"].get<std::string>())) {
        amounts.push_back(point["value"].get<int>());
      }
    }
    return amounts;
  }

  testing::ServiceRig rig_;
  PlcSim& sim_ = rig_.plc();
  CloudStub& stub_ = rig_.cloud();
  IsolatedService& svc_ = rig_.service();
};

// The disk under the point buffer is full at start: the service runs without
// the buffer, answers 30 while uploads succeed and 40 when one fails, and
// takes the buffer up again once there is room.
TEST_F(StartUp, FullDiskStartsWithoutTheBufferUntilThereIsRoom) {
  svc_.Prepare(
      "mkdir -p /var/lib/fl-full && mount -t tmpfs -o size=64k tmpfs /var/lib/fl-full && "
      "{ head -c 1048576 /dev/zero > /var/lib/fl-full/fill || true; }");
  auto& p = Start({{"TARVO_FEEDING_LOGGER_STORAGE_PATH", "/var/lib/fl-full/db"}});
  ASSERT_TRUE(rig_.WaitReady()) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(),
                       "level=error msg=\"Point buffer /var/lib/fl-full/db could not be opened ("))
      << p.Stderr();

  Feed(1, {20, 30, 0});
  stub_.Respond(testing::CloudStub::kRefuseUploads);
  Feed(2, {20, 40});
  EXPECT_EQ(UploadedAmounts(), (std::vector<int>{1, 2}));

  std::string free_disk = "nsenter -t " + std::to_string(p.pid()) + " -m rm /var/lib/fl-full/fill";
  ASSERT_EQ(std::system(free_disk.c_str()), 0);
  Feed(3, {20, 30, 0});  // refused, kept in the buffer
  EXPECT_TRUE(Contains(p.Stderr(), "msg=\"Point buffer /var/lib/fl-full/db opened\""));
  stub_.ClearRules();
  Feed(4, {20, 30, 0});
  EXPECT_EQ(UploadedAmounts(), (std::vector<int>{1, 2, 3, 4, 3}));
  EXPECT_TRUE(p.Wait(0ms) == std::nullopt);
}

// The cloud is slow to take the buffered points at start. A feeding that the
// PLC announces meanwhile is taken at once (20) and answered 30 once the
// start-up send is over; it is not overwritten by the service's first 0.
TEST_F(StartUp, FeedingAnnouncedDuringASlowStartUpSendIsTakenAtOnce) {
  {
    auto buffer = store::PointBuffer::Open(svc_.workdir() + "/storage/feeding-logger-db");
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(point::BacklogPoints(1, 900)).ok());
  }
  stub_.Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","delayMs":8000,"times":1})");
  auto& p = Start();
  ASSERT_TRUE(WaitForLog("Sending buffered data to Tarvo-API..., 1 points")) << p.Stderr();

  const int64_t announced = NowMs();
  std::vector<PlcWrite> writes = Feed(5, {20, 30, 0});
  ASSERT_FALSE(writes.empty());
  EXPECT_LT(writes[0].time_ms - announced, 3000);  // taken while the start-up send waits
  EXPECT_EQ(UploadedAmounts(), (std::vector<int>{900, 5}));
}

// A damaged store ends the start with status 1 and names the directory to
// move away.
TEST_F(StartUp, DamagedBufferEndsTheStartNamingTheDirectory) {
  const std::string dir = svc_.workdir() + "/storage/feeding-logger-db";
  ASSERT_TRUE(store::PointBuffer::Open(dir).ok());
  testing::WriteFile(dir + "/CURRENT", "MANIFEST-9");
  auto& p = Start();
  auto exit = p.Wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->code == 1);
  EXPECT_TRUE(Contains(p.Stderr(),
                       "level=fatal msg=\"Point buffer ./storage/feeding-logger-db is damaged ("))
      << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "move the directory ./storage/feeding-logger-db away"));
}

}  // namespace
}  // namespace fl
