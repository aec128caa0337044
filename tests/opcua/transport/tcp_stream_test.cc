// TcpStream against a listener on 127.0.0.1.
#include "opcua/transport/tcp_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "opcua/encoding/status_code.h"
#include "opcua/transport/loopback.h"

namespace fl::opcua {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;

TEST(TcpStreamTest, ExchangesBytesBothWays) {
  LoopbackListener listener;
  auto stream = TcpStream::Connect("127.0.0.1", listener.port(), DeadlineAfter(2s));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto peer = listener.Accept();
  ASSERT_NE(peer, nullptr);

  ASSERT_TRUE((*stream)->Write("hello", DeadlineAfter(2s)).ok());
  EXPECT_EQ(peer->Read(5), "hello");
  peer->Write("abc");
  char buf[16];
  std::string got;
  while (got.size() < 3) {
    auto n = (*stream)->Read(buf, sizeof buf, DeadlineAfter(2s));
    ASSERT_TRUE(n.ok()) << n.error().message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");

  peer->Close();
  auto n = (*stream)->Read(buf, sizeof buf, DeadlineAfter(2s));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(StatusCodeOf(n.error()), kBadConnectionClosed);
}

TEST(TcpStreamTest, ReadGivesUpAtItsDeadline) {
  LoopbackListener listener;
  auto stream = TcpStream::Connect("127.0.0.1", listener.port(), DeadlineAfter(2s));
  ASSERT_TRUE(stream.ok());
  char buf[4];
  auto n = (*stream)->Read(buf, sizeof buf, DeadlineAfter(0ms));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(StatusCodeOf(n.error()), kBadTimeout);
}

TEST(TcpStreamTest, ShutdownWakesABlockedReader) {
  LoopbackListener listener;
  auto stream = TcpStream::Connect("127.0.0.1", listener.port(), DeadlineAfter(2s));
  ASSERT_TRUE(stream.ok());
  TcpStream* s = stream->get();
  auto reader = std::async(std::launch::async, [s] {
    char buf[4];
    return s->Read(buf, sizeof buf, kNoDeadline);
  });
  // The reader may or may not be blocked yet; either way it must end.
  s->Shutdown();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto n = reader.get();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(StatusCodeOf(n.error()), kBadConnectionClosed);
  EXPECT_FALSE(s->Write("x", DeadlineAfter(1s)).ok());
}

TEST(TcpStreamTest, ConnectFailures) {
  uint16_t closed_port = 0;
  {
    LoopbackListener gone;
    closed_port = gone.port();
  }
  auto refused = TcpStream::Connect("127.0.0.1", closed_port, DeadlineAfter(2s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(StatusCodeOf(refused.error()), kBadConnectionRejected);
  EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos);

  auto unresolvable = TcpStream::Connect("no-such-host.invalid", 4840, DeadlineAfter(2s));
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(StatusCodeOf(unresolvable.error()), kBadConnectionRejected);
}

}  // namespace
}  // namespace fl::opcua
