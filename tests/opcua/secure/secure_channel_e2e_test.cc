// The secure channel against a real server: the node-opcua PLC simulator on
// 127.0.0.1. No session is created here; requests that need one come back as
// ServiceFaults, whose request handles show that each answer reached its
// own request.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/secure_channel.h"
#include "testing/plc_sim.h"

namespace fl::opcua {
namespace {

using namespace std::chrono_literals;

std::string ReadBody(uint32_t handle, size_t nodes = 1) {
  ReadRequest req;
  req.request_header.timestamp = DateTime::Now();
  req.request_header.request_handle = handle;
  req.request_header.timeout_hint = 10000;
  for (size_t i = 0; i < nodes; ++i) req.nodes_to_read.push_back({NodeId::Numeric(0, 2258)});
  return EncodeMessage(req);
}

// The handle and service result of a ServiceFault body.
std::pair<uint32_t, uint32_t> Fault(const std::string& body) {
  BinaryReader r(body);
  Result<uint32_t> type = ReadTypeId(r);
  ServiceFault fault;
  if (!type.ok() || *type != encoding_id::kServiceFault || !Decode(r, &fault).ok()) return {0, 0};
  return {fault.response_header.request_handle, fault.response_header.service_result};
}

// The loop of every channel of this file, which outlives them all.
EventLoop& ChannelLoop() {
  static EventLoop loop;
  static const bool started = loop.Start().ok();
  EXPECT_TRUE(started);
  return loop;
}

std::unique_ptr<SecureChannel> OpenOn(testing::PlcSim& sim, uint32_t lifetime_ms = 3600000) {
  ChannelOptions options;
  options.loop = &ChannelLoop();
  options.endpoint_url = sim.endpoint();
  options.connect_timeout = 5s;
  options.requested_lifetime_ms = lifetime_ms;
  auto ch = SecureChannel::Open(options);
  EXPECT_TRUE(ch.ok()) << ch.error().message() << "\n" << sim.Output();
  return ch.ok() ? std::move(ch).value() : nullptr;
}

// One simulator for the tests that leave it as they found it.
class SecureChannelE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new testing::PlcSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  std::unique_ptr<SecureChannel> Open(uint32_t lifetime_ms = 3600000) {
    return OpenOn(*sim_, lifetime_ms);
  }

  static testing::PlcSim* sim_;
};
testing::PlcSim* SecureChannelE2eTest::sim_ = nullptr;

TEST_F(SecureChannelE2eTest, ServiceExchangesInParallelAndInChunks) {
  auto ch = Open();
  ASSERT_NE(ch, nullptr);

  GetEndpointsRequest ge;
  ge.request_header.timestamp = DateTime::Now();
  ge.request_header.timeout_hint = 10000;
  ge.endpoint_url = sim_->endpoint();
  Result<std::string> answer = ch->Call(EncodeMessage(ge), 10s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  Result<GetEndpointsResponse> endpoints = DecodeMessage<GetEndpointsResponse>(*answer);
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  EXPECT_FALSE(endpoints->endpoints.empty());

  // 200 requests from four threads at once.
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::future<Result<std::string>>> pending;
      for (int i = 0; i < kEach; ++i) {
        auto p = std::make_shared<std::promise<Result<std::string>>>();
        pending.push_back(p->get_future());
        ch->SendRequest(ReadBody(1000 + t * kEach + i), 10s,
                        [p](Result<std::string> r) { p->set_value(std::move(r)); });
      }
      for (int i = 0; i < kEach; ++i) {
        Result<std::string> r = pending[i].get();
        if (r.ok() && Fault(*r) == std::make_pair<uint32_t, uint32_t>(
                                       1000 + t * kEach + i, uint32_t{kBadSessionIdInvalid})) {
          ++matched;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched, kThreads * kEach);

  // A request of several chunks (about 100 kB) is taken whole.
  answer = ch->Call(ReadBody(7, 5000), 10s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(Fault(*answer).first, 7u) << sim_->Output();
  EXPECT_TRUE(ch->is_open());
  ch->Close();
}

TEST_F(SecureChannelE2eTest, TokenRenewalKeepsTheChannelGoing) {
  auto ch = Open(2000);
  ASSERT_NE(ch, nullptr);
  uint32_t first_token = ch->token_id();
  auto until = std::chrono::steady_clock::now() + 4s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    Result<std::string> r = ch->Call(ReadBody(1), 5s);
    ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << sim_->Output();
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(ch->token_id(), first_token);
  EXPECT_GT(answered, 10);
  EXPECT_TRUE(ch->is_open());
}

TEST(SecureChannelFaultE2eTest, SilentServerTimesOutAndDisconnectIsReported) {
  testing::PlcSim sim;
  auto ch = OpenOn(sim);
  ASSERT_NE(ch, nullptr);
  std::promise<Error> lost;
  ch->SetLostHandler([&](const Error& e) { lost.set_value(e); });

  sim.Silence();
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = ch->Call(ReadBody(1), 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusCodeOf(r.error()), kBadTimeout);
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 3s);

  sim.Disconnect();
  auto lost_future = lost.get_future();
  ASSERT_EQ(lost_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(StatusCodeOf(lost_future.get()), kBadConnectionClosed);
  EXPECT_FALSE(ch->is_open());
}

}  // namespace
}  // namespace fl::opcua
