// The secure channel against a scripted server on 127.0.0.1; timers run on a
// fake clock.
#include "opcua/secure/secure_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "opcua/encoding/status_code.h"
#include "opcua/secure/fake_clock.h"
#include "opcua/secure/fake_server.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using namespace std::chrono_literals;
using testing::ClientMessage;
using testing::FakeClock;
using testing::FakeServer;
using testing::LoopbackListener;
using testing::ResponseBody;

using Outcome = std::future<Result<std::string>>;

// A request body: the type id, a request header and `payload`.
std::string RequestBody(std::string_view payload, uint32_t type_id = encoding_id::kReadRequest) {
  BinaryWriter w;
  WriteTypeId(w, type_id);
  Encode(w, RequestHeader{});
  w.WriteRaw(payload);
  return w.Release();
}

Outcome Send(SecureChannel& ch, std::string body, std::chrono::milliseconds timeout = 10s) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  Outcome f = p->get_future();
  // set_value throws on a second call, which would end the test run: the
  // promise also checks "exactly once".
  ch.SendRequest(std::move(body), timeout,
                 [p](Result<std::string> r) { p->set_value(std::move(r)); });
  return f;
}

Result<std::string> Get(Outcome& f) {
  if (f.wait_for(5s) != std::future_status::ready) return Error("no outcome within 5 s");
  return f.get();
}

uint32_t CodeOf(Outcome& f) {
  Result<std::string> r = Get(f);
  return r.ok() ? 0 : StatusCodeOf(r.error());
}

// A running event loop for the channels of a test, on `clock` (the real one
// when null).
std::unique_ptr<EventLoop> StartedLoop(std::shared_ptr<Clock> clock = nullptr) {
  auto loop = std::make_unique<EventLoop>(std::move(clock));
  EXPECT_TRUE(loop->Start().ok());
  return loop;
}

class SecureChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecureChannel> OpenChannel(Acknowledge ack = FakeServer::DefaultAck(),
                                             uint32_t lifetime_ms = 3600000) {
    ChannelOptions options = Options();
    auto opening =
        std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
    EXPECT_TRUE(server_.AcceptHello(ack));
    std::optional<ClientMessage> opn = server_.ReadMessage();
    EXPECT_TRUE(opn.has_value());
    if (opn) {
      first_open_ = *opn;
      server_.AnswerOpen(*opn, 1, lifetime_ms);
    }
    auto ch = opening.get();
    EXPECT_TRUE(ch.ok()) << ch.error().message();
    if (!ch.ok()) return nullptr;
    (*ch)->SetLostHandler([this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      lost_.push_back(e);
    });
    return std::move(ch).value();
  }

  ChannelOptions Options() {
    ChannelOptions options;
    options.endpoint_url = server_.url();
    options.connect_timeout = 5s;
    options.requested_lifetime_ms = 600000;
    options.loop = loop_.get();
    return options;
  }

  std::vector<Error> Lost() {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_;
  }

  FakeServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The channels' loop, on the fake clock; it outlives every channel of a test.
  std::unique_ptr<EventLoop> loop_ = StartedLoop(clock_);
  ClientMessage first_open_;
  std::mutex mu_;
  std::vector<Error> lost_;
};

TEST_F(SecureChannelTest, OpensExchangesAndCloses) {
  auto ch = OpenChannel();
  ASSERT_NE(ch, nullptr);
  // The Issue request: first chunk, channel id 0, None, our lifetime.
  EXPECT_EQ(first_open_.type, MessageType::kOpen);
  EXPECT_EQ(first_open_.channel_id, 0u);
  EXPECT_EQ(first_open_.chunks.at(0).sequence_number, 1u);
  EXPECT_EQ(first_open_.type_id, encoding_id::kOpenSecureChannelRequest);
  BinaryReader r(first_open_.body);
  ASSERT_TRUE(ReadTypeId(r).ok());
  OpenSecureChannelRequest opn;
  ASSERT_TRUE(Decode(r, &opn).ok());
  EXPECT_EQ(opn.request_type, SecurityTokenRequestType::kIssue);
  EXPECT_EQ(opn.security_mode, MessageSecurityMode::kNone);
  EXPECT_EQ(opn.requested_lifetime, 600000u);
  EXPECT_EQ(opn.client_nonce, "");
  EXPECT_EQ(ch->channel_id(), FakeServer::kChannelId);
  EXPECT_EQ(ch->token_id(), 1u);
  EXPECT_TRUE(ch->is_open());

  Outcome f = Send(*ch, RequestBody("ping"));
  std::optional<ClientMessage> req = server_.ReadMessage();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->type, MessageType::kMessage);
  EXPECT_EQ(req->channel_id, FakeServer::kChannelId);
  EXPECT_EQ(req->token_id, 1u);
  EXPECT_EQ(req->chunks.at(0).sequence_number, 2u);
  EXPECT_EQ(req->body, RequestBody("ping"));
  std::string answer = ResponseBody(encoding_id::kReadResponse, 0, "pong");
  server_.Respond(req->request_id, answer);
  Result<std::string> got = Get(f);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, answer);

  // The blocking form.
  auto call = std::async(std::launch::async, [&] { return ch->Call(RequestBody("x"), 10s); });
  req = server_.ReadMessage();
  ASSERT_TRUE(req.has_value());
  server_.Respond(req->request_id, answer);
  EXPECT_TRUE(call.get().ok());

  ch->Close();
  std::optional<ClientMessage> clo = server_.ReadMessage();
  ASSERT_TRUE(clo.has_value());
  EXPECT_EQ(clo->type, MessageType::kClose);
  EXPECT_EQ(clo->type_id, encoding_id::kCloseSecureChannelRequest);
  EXPECT_TRUE(server_.WaitForClose());
  EXPECT_FALSE(ch->is_open());
  ch->Close();  // idempotent
  Outcome after = Send(*ch, RequestBody("late"));
  EXPECT_EQ(CodeOf(after), kBadSecureChannelClosed);
  EXPECT_TRUE(Lost().empty());
}

TEST_F(SecureChannelTest, ConcurrentRequestsAreMatchedToTheirResponses) {
  auto ch = OpenChannel();
  ASSERT_NE(ch, nullptr);
  constexpr int kThreads = 4, kEach = 25;
  std::map<std::string, Outcome> outcomes;
  std::mutex outcomes_mu;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        Outcome f = Send(*ch, RequestBody(tag));
        std::lock_guard<std::mutex> lock(outcomes_mu);
        outcomes.emplace(tag, std::move(f));
      }
    });
  }
  std::vector<ClientMessage> requests;
  for (int i = 0; i < kThreads * kEach; ++i) {
    std::optional<ClientMessage> m = server_.ReadMessage();
    ASSERT_TRUE(m.has_value());
    requests.push_back(*m);
  }
  for (auto& s : senders) s.join();

  // Sequence numbers follow the wire order exactly; request ids are unique.
  std::set<uint32_t> ids;
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].chunks.at(0).sequence_number, 2 + i);
    ids.insert(requests[i].request_id);
  }
  EXPECT_EQ(ids.size(), requests.size());

  // Answers in reverse order; every other answer is split and interleaved
  // with the next one.
  auto echo = [](const ClientMessage& m) {
    return ResponseBody(encoding_id::kReadResponse, 0, m.body.substr(m.body.size() - 6));
  };
  for (size_t i = requests.size(); i >= 2; i -= 2) {
    const ClientMessage& a = requests[i - 1];
    const ClientMessage& b = requests[i - 2];
    std::string body_a = echo(a);
    server_.SendChunk(MessageType::kMessage, ChunkType::kIntermediate, a.request_id,
                      body_a.substr(0, 10));
    server_.Respond(b.request_id, echo(b), 7);
    server_.SendChunk(MessageType::kMessage, ChunkType::kFinal, a.request_id, body_a.substr(10));
  }
  for (auto& [tag, f] : outcomes) {
    Result<std::string> r = Get(f);
    ASSERT_TRUE(r.ok()) << tag << ": " << r.error().message();
    std::string tail = tag.size() >= 6 ? tag.substr(tag.size() - 6) : tag;
    EXPECT_EQ(r->substr(r->size() - tail.size()), tail) << tag;
  }
}

TEST_F(SecureChannelTest, LargeMessagesTravelInChunks) {
  // The server takes chunks of 8192 bytes at most.
  auto ch = OpenChannel(Acknowledge{0, 8192, 65536, 0, 0});
  ASSERT_NE(ch, nullptr);
  std::string payload(20000, 'r');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  Outcome f = Send(*ch, RequestBody(payload));
  std::optional<ClientMessage> req = server_.ReadMessage();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->body, RequestBody(payload));
  ASSERT_EQ(req->chunks.size(), 3u);
  for (size_t i = 0; i < req->chunks.size(); ++i) {
    EXPECT_EQ(req->chunks[i].request_id, req->request_id);
    EXPECT_EQ(req->chunks[i].sequence_number, req->chunks[0].sequence_number + i);
    EXPECT_LE(req->chunk_sizes[i], 8192u);
  }
  std::string answer = ResponseBody(encoding_id::kReadResponse, 0, std::string(50000, 'a'));
  server_.Respond(req->request_id, answer, 8000);
  Result<std::string> r = Get(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, answer);
}

TEST_F(SecureChannelTest, RequestsBeyondTheServerLimitsAreRefusedUnsent) {
  auto ch = OpenChannel(Acknowledge{0, 8192, 65536, 10000, 0});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->max_request_size(), 10000u);
  Outcome big = Send(*ch, std::string(10001, 'x'));
  EXPECT_EQ(CodeOf(big), kBadRequestTooLarge);
  Outcome fits = Send(*ch, RequestBody("ok"));
  std::optional<ClientMessage> req = server_.ReadMessage();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->body, RequestBody("ok"));  // the refused one never went out
}

TEST(SecureChannelLimitsTest, MaxRequestSizeFollowsTheChunkCount) {
  FakeServer server;
  std::unique_ptr<EventLoop> loop = StartedLoop();
  ChannelOptions options;
  options.loop = loop.get();
  options.endpoint_url = server.url();
  auto opening = std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
  ASSERT_TRUE(server.AcceptHello(Acknowledge{0, 8192, 65536, 0, 2}));
  ASSERT_TRUE(server.Open());
  auto ch = opening.get();
  ASSERT_TRUE(ch.ok());
  // Two chunks of 8192 bytes less 16 bytes of headers and 8 of sequence header.
  EXPECT_EQ((*ch)->max_request_size(), 2u * (8192 - 16 - 8));
}

TEST_F(SecureChannelTest, AbortFailsOnlyItsRequest) {
  auto ch = OpenChannel();
  ASSERT_NE(ch, nullptr);
  Outcome first = Send(*ch, RequestBody("1"));
  Outcome second = Send(*ch, RequestBody("2"));
  auto r1 = server_.ReadMessage();
  auto r2 = server_.ReadMessage();
  ASSERT_TRUE(r1 && r2);
  server_.SendChunk(MessageType::kMessage, ChunkType::kIntermediate, r1->request_id, "part");
  BinaryWriter abort;
  abort.WriteUInt32(kBadResponseTooLarge);
  abort.WriteString("too big");
  server_.SendChunk(MessageType::kMessage, ChunkType::kAbort, r1->request_id, abort.data());
  server_.Respond(r2->request_id, ResponseBody(encoding_id::kReadResponse));
  Result<std::string> a = Get(first);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(StatusCodeOf(a.error()), kBadResponseTooLarge);
  EXPECT_NE(a.error().message().find("too big"), std::string::npos);
  EXPECT_TRUE(Get(second).ok());
  EXPECT_TRUE(ch->is_open());
}

TEST_F(SecureChannelTest, TimeoutComesAfterTheGraceAndLateAnswersAreDropped) {
  auto ch = OpenChannel();
  ASSERT_NE(ch, nullptr);
  Outcome f = Send(*ch, RequestBody("slow"), 1000ms);
  auto req = server_.ReadMessage();
  ASSERT_TRUE(req.has_value());
  clock_->Advance(1000ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock_->Advance(250ms);
  Result<std::string> r = Get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusCodeOf(r.error()), kBadTimeout);
  EXPECT_EQ(r.error().message(), "The operation timed out. BadTimeout (0x800A0000)");

  // The late answer is ignored; the channel goes on.
  server_.Respond(req->request_id, ResponseBody(encoding_id::kReadResponse));
  Outcome next = Send(*ch, RequestBody("next"));
  auto req2 = server_.ReadMessage();
  ASSERT_TRUE(req2.has_value());
  server_.Respond(req2->request_id, ResponseBody(encoding_id::kReadResponse));
  EXPECT_TRUE(Get(next).ok());
  EXPECT_TRUE(Lost().empty());
}

TEST(SecureChannelBudgetTest, TimedOutPartialAnswersFreeTheirBudget) {
  // Our messages may be 20000 bytes; two unfinished ones of 15000 would not fit.
  FakeServer server;
  auto clock = std::make_shared<FakeClock>();
  std::unique_ptr<EventLoop> loop = StartedLoop(clock);
  ChannelOptions options;
  options.endpoint_url = server.url();
  options.loop = loop.get();
  options.limits.max_message_size = 20000;
  auto opening = std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
  ASSERT_TRUE(server.AcceptHello());
  ASSERT_TRUE(server.Open());
  auto ch = opening.get();
  ASSERT_TRUE(ch.ok());
  std::string big = ResponseBody(encoding_id::kReadResponse, 0, std::string(15000, 'x'));

  Outcome first = Send(**ch, RequestBody("1"), 1000ms);
  auto r1 = server.ReadMessage();
  ASSERT_TRUE(r1.has_value());
  server.SendChunk(MessageType::kMessage, ChunkType::kIntermediate, r1->request_id,
                   big.substr(0, 14000));
  // The chunk has arrived once a later answer has.
  Outcome probe = Send(**ch, RequestBody("probe"));
  auto rp = server.ReadMessage();
  ASSERT_TRUE(rp.has_value());
  server.Respond(rp->request_id, ResponseBody(encoding_id::kReadResponse));
  ASSERT_TRUE(Get(probe).ok());
  clock->Advance(1250ms);
  EXPECT_EQ(CodeOf(first), kBadTimeout);

  Outcome second = Send(**ch, RequestBody("2"));
  auto r2 = server.ReadMessage();
  ASSERT_TRUE(r2.has_value());
  server.Respond(r2->request_id, big, 7000);
  Result<std::string> r = Get(second);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, big);
}

TEST_F(SecureChannelTest, ConnectionLossFailsEveryPendingRequestAtOnce) {
  auto ch = OpenChannel();
  ASSERT_NE(ch, nullptr);
  std::vector<Outcome> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(Send(*ch, RequestBody("p")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_.ReadMessage().has_value());
  server_.Drop();
  for (Outcome& f : pending) EXPECT_EQ(CodeOf(f), kBadConnectionClosed);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return !Lost().empty(); }, 5s));
  EXPECT_FALSE(ch->is_open());
  Outcome after = Send(*ch, RequestBody("after"));
  EXPECT_EQ(CodeOf(after), kBadSecureChannelClosed);
  ch->Close();
  ASSERT_EQ(Lost().size(), 1u);
  EXPECT_EQ(StatusCodeOf(Lost()[0]), kBadConnectionClosed);

  // A handler set after the failure hears of it at once.
  int calls = 0;
  ch->SetLostHandler([&](const Error&) { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(SecureChannelLifetimeTest, CallbacksMayDestroyTheChannel) {
  // From a completion on the receive thread, and from the lost handler.
  for (bool from_lost_handler : {false, true}) {
    SCOPED_TRACE(from_lost_handler ? "lost handler" : "completion");
    FakeServer server;
    std::unique_ptr<EventLoop> loop = StartedLoop();
    ChannelOptions options;
    options.loop = loop.get();
    options.endpoint_url = server.url();
    auto opening =
        std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
    ASSERT_TRUE(server.AcceptHello());
    ASSERT_TRUE(server.Open());
    auto opened = opening.get();
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<SecureChannel> ch = std::move(opened).value();
    std::promise<void> destroyed;
    auto destroy = [&] {
      ch.reset();
      destroyed.set_value();
    };
    if (from_lost_handler) {
      ch->SetLostHandler([&](const Error&) { destroy(); });
    }
    ch->SendRequest(RequestBody("q"), 10s, [&](Result<std::string>) {
      if (!from_lost_handler) destroy();
    });
    auto req = server.ReadMessage();
    ASSERT_TRUE(req.has_value());
    if (from_lost_handler) {
      server.Drop();
    } else {
      server.Respond(req->request_id, ResponseBody(encoding_id::kReadResponse));
    }
    ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
    if (!from_lost_handler) {
      EXPECT_TRUE(server.WaitForClose());
    }
  }
}

TEST_F(SecureChannelTest, ServerMisbehaviourEndsTheChannel) {
  const struct {
    const char* name;
    std::function<void(FakeServer&, uint32_t request_id)> misbehave;
    uint32_t lost_code;
  } cases[] = {
      {"error message",
       [](FakeServer& s, uint32_t) {
         s.SendRaw(EncodeErrorMessage({kBadTcpInternalError, "boom"}));
       },
       kBadTcpInternalError},
      {"sequence gap",
       [](FakeServer& s, uint32_t id) {
         s.SkipSequenceNumber();
         s.Respond(id, ResponseBody(encoding_id::kReadResponse));
       },
       kBadSequenceNumberInvalid},
      {"unknown token",
       [](FakeServer& s, uint32_t id) {
         s.Respond(id, ResponseBody(encoding_id::kReadResponse), 65000, 9);
       },
       kBadSecureChannelTokenUnknown},
      {"chunk over our buffer",
       [](FakeServer& s, uint32_t id) {
         s.Respond(id, ResponseBody(encoding_id::kReadResponse, 0, std::string(70000, 'x')), 70000);
       },
       kBadTcpMessageTooLarge},
      {"close from the server",
       [](FakeServer& s, uint32_t id) {
         s.SendChunk(MessageType::kClose, ChunkType::kFinal, id, "");
       },
       kBadSecureChannelClosed},
      {"garbage", [](FakeServer& s, uint32_t) { s.SendRaw("GARBAGE!"); },
       kBadTcpMessageTypeInvalid},
      {"wrong channel id",
       [](FakeServer& s, uint32_t id) {
         ChunkHeaders h;
         h.frame.type = MessageType::kMessage;
         h.channel_id = 1234;
         h.token_id = 1;
         s.SendRaw(*EncodeChunk(h, {52, id}, "x", NoneSecurityPolicy()->asymmetric_send()));
       },
       kBadSecureChannelIdInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    ChannelOptions options;
    options.endpoint_url = server.url();
    options.loop = loop_.get();
    auto opening =
        std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
    ASSERT_TRUE(server.AcceptHello());
    ASSERT_TRUE(server.Open());
    auto ch = opening.get();
    ASSERT_TRUE(ch.ok());
    std::promise<Error> lost;
    (*ch)->SetLostHandler([&](const Error& e) { lost.set_value(e); });
    Outcome f = Send(**ch, RequestBody("q"));
    auto req = server.ReadMessage();
    ASSERT_TRUE(req.has_value());
    c.misbehave(server, req->request_id);
    EXPECT_EQ(CodeOf(f), kBadSecureChannelClosed);
    auto lost_future = lost.get_future();
    ASSERT_EQ(lost_future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(StatusCodeOf(lost_future.get()), c.lost_code);
    EXPECT_FALSE((*ch)->is_open());
  }
}

TEST_F(SecureChannelTest, TokenIsRenewedAtThreeQuartersOfItsLifetime) {
  auto ch = OpenChannel(FakeServer::DefaultAck(), 4000);
  ASSERT_NE(ch, nullptr);
  clock_->Advance(2999ms);
  EXPECT_FALSE(server_.ReadMessage(100ms).has_value());
  clock_->Advance(1ms);
  std::optional<ClientMessage> renew = server_.ReadMessage();
  ASSERT_TRUE(renew.has_value());
  EXPECT_EQ(renew->type, MessageType::kOpen);
  EXPECT_EQ(renew->channel_id, FakeServer::kChannelId);
  BinaryReader r(renew->body);
  ASSERT_TRUE(ReadTypeId(r).ok());
  OpenSecureChannelRequest opn;
  ASSERT_TRUE(Decode(r, &opn).ok());
  EXPECT_EQ(opn.request_type, SecurityTokenRequestType::kRenew);

  server_.AnswerOpen(*renew, 2, 4000);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return ch->token_id() == 2; }, 5s));
  // The client sends with the new token at once; the server may still
  // answer with the old one until it switches.
  Outcome a = Send(*ch, RequestBody("a"));
  auto ra = server_.ReadMessage();
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(ra->token_id, 2u);
  server_.Respond(ra->request_id, ResponseBody(encoding_id::kReadResponse), 65000, 1);
  EXPECT_TRUE(Get(a).ok());
  Outcome b = Send(*ch, RequestBody("b"));
  auto rb = server_.ReadMessage();
  ASSERT_TRUE(rb.has_value());
  server_.Respond(rb->request_id, ResponseBody(encoding_id::kReadResponse), 65000, 2);
  EXPECT_TRUE(Get(b).ok());
  // A server may still send under the old token after it used the new one
  // (answers it secured before the switch): accepted for the old token's
  // lifetime and a quarter more...
  Outcome c = Send(*ch, RequestBody("c"));
  auto rc = server_.ReadMessage();
  ASSERT_TRUE(rc.has_value());
  server_.Respond(rc->request_id, ResponseBody(encoding_id::kReadResponse), 65000, 1);
  EXPECT_TRUE(Get(c).ok());
  // ...and refused after that.
  clock_->Advance(2000ms);
  Outcome d = Send(*ch, RequestBody("d"));
  auto rd = server_.ReadMessage();
  ASSERT_TRUE(rd.has_value());
  server_.Respond(rd->request_id, ResponseBody(encoding_id::kReadResponse), 65000, 1);
  EXPECT_EQ(CodeOf(d), kBadSecureChannelClosed);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return !Lost().empty(); }, 5s));
  EXPECT_EQ(StatusCodeOf(Lost()[0]), kBadSecureChannelTokenUnknown);
}

TEST_F(SecureChannelTest, AnswerUnderItsRequestsTokenIsTakenAfterTheTokenExpired) {
  auto ch = OpenChannel(FakeServer::DefaultAck(), 4000);
  ASSERT_NE(ch, nullptr);
  // A request (think of a Publish the server holds) goes out under token 1...
  Outcome held = Send(*ch, RequestBody("held"));
  auto rh = server_.ReadMessage();
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->token_id, 1u);
  clock_->Advance(3000ms);
  std::optional<ClientMessage> renew = server_.ReadMessage();
  ASSERT_TRUE(renew.has_value());
  server_.AnswerOpen(*renew, 2, 4000);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return ch->token_id() == 2; }, 5s));
  // ...and its answer comes under token 1 long after that token's lifetime.
  clock_->Advance(2500ms);
  server_.Respond(rh->request_id, ResponseBody(encoding_id::kReadResponse), 65000, 1);
  EXPECT_TRUE(Get(held).ok());
  EXPECT_TRUE(ch->is_open());
}

TEST_F(SecureChannelTest, UnansweredRenewalEndsTheChannel) {
  auto ch = OpenChannel(FakeServer::DefaultAck(), 4000);
  ASSERT_NE(ch, nullptr);
  clock_->Advance(3000ms);
  ASSERT_TRUE(server_.ReadMessage().has_value());
  clock_->Advance(10000ms);
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return !Lost().empty(); }, 5s));
  EXPECT_EQ(StatusCodeOf(Lost()[0]), kBadTimeout);
  EXPECT_FALSE(ch->is_open());
}

TEST(SecureChannelOpenTest, OpenFailures) {
  const struct {
    const char* name;
    // What the server does; the listener accepts TCP connections by itself.
    std::function<void(FakeServer&)> script;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"silent after connect", [](FakeServer&) {}, kBadTimeout, "waiting for ACK"},
      {"silent after ACK", [](FakeServer& s) { s.AcceptHello(); }, kBadTimeout,
       "opening the secure channel"},
      {"service fault to OPN",
       [](FakeServer& s) {
         s.AcceptHello();
         auto opn = s.ReadMessage();
         if (opn) {
           s.SendChunk(MessageType::kOpen, ChunkType::kFinal, opn->request_id,
                       ResponseBody(encoding_id::kServiceFault, kBadSecurityPolicyRejected));
         }
       },
       kBadSecurityPolicyRejected, "OpenSecureChannel refused"},
      {"bad service result",
       [](FakeServer& s) {
         s.AcceptHello();
         auto opn = s.ReadMessage();
         if (opn) {
           s.SendChunk(MessageType::kOpen, ChunkType::kFinal, opn->request_id,
                       ResponseBody(encoding_id::kOpenSecureChannelResponse, kBadTooManySessions));
         }
       },
       kBadTooManySessions, "OpenSecureChannel refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    std::unique_ptr<EventLoop> loop = StartedLoop();
    ChannelOptions options;
    options.loop = loop.get();
    options.endpoint_url = server.url();
    options.connect_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto opening =
        std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
    c.script(server);
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    auto ch = opening.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(StatusCodeOf(ch.error()), c.code) << ch.error().message();
    EXPECT_NE(ch.error().message().find(c.message), std::string::npos) << ch.error().message();
  }
}

TEST(SecureChannelOpenTest, ServerErrorDuringHello) {
  LoopbackListener listener;
  std::unique_ptr<EventLoop> loop = StartedLoop();
  ChannelOptions options;
  options.loop = loop.get();
  options.endpoint_url = listener.url();
  auto opening = std::async(std::launch::async, [options] { return SecureChannel::Open(options); });
  auto peer = listener.Accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->ReadFrame().has_value());
  peer->Write(EncodeErrorMessage({kBadTcpEndpointUrlInvalid, "unknown endpoint"}));
  auto ch = opening.get();
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(StatusCodeOf(ch.error()), kBadTcpEndpointUrlInvalid);
  EXPECT_NE(ch.error().message().find("unknown endpoint"), std::string::npos);
}

TEST(SecureChannelOpenTest, NothingListening) {
  uint16_t port = 0;
  {
    LoopbackListener gone;
    port = gone.port();
  }
  std::unique_ptr<EventLoop> loop = StartedLoop();
  ChannelOptions options;
  options.loop = loop.get();
  options.endpoint_url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  auto ch = SecureChannel::Open(options);
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(StatusCodeOf(ch.error()), kBadConnectionRejected);

  options.endpoint_url = "http://127.0.0.1:1";
  ch = SecureChannel::Open(options);
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(StatusCodeOf(ch.error()), kBadTcpEndpointUrlInvalid);
}

}  // namespace
}  // namespace fl::opcua
