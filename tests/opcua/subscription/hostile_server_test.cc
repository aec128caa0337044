// The publishing against a hostile server: a scripted server on 127.0.0.1
// (plain policy, just enough OPC UA binary for a session and a subscription)
// floods one Publish answer with more notifications than the queue holds, and
// names a sequence number far ahead. The client's event loop must go on
// running its timers and renewing the channel meanwhile; the flood follows
// the drop rule; the gap costs a few Republish requests and one log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "intake/plc_options.h"
#include "opcua/client/session.h"
#include "opcua/client/session_subscriptions.h"
#include "opcua/client/subscription.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/fake_server.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kSubscriptionId = 5;
constexpr uint32_t kBadMessageNotAvailable = 0x807B0000;

template <typename T>
std::string Answer(T response) {
  response.response_header.timestamp = DateTime::Now();
  return EncodeMessage(response);
}

// The server, on a thread of its own: it answers the channel (Issue and
// Renew, tokens of `lifetime`), the session, the subscription and their
// ends by itself, and keeps the Publish and Republish requests for the test,
// which answers them with Respond. Everything goes out from its thread.
class HostileServer {
 public:
  explicit HostileServer(milliseconds lifetime) : lifetime_(lifetime) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const { return fake_.url(); }
  int renewals() const { return renewals_.load(); }

  // The next Publish or Republish request, oldest first.
  std::optional<testing::ClientMessage> Next(milliseconds wait = milliseconds(5000)) {
    std::optional<testing::ClientMessage> next;
    ::fl::testing::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          if (kept_.empty()) return false;
          next = std::move(kept_.front());
          kept_.pop_front();
          return true;
        },
        wait);
    return next;
  }
  // Publish and Republish requests received so far.
  int kept_count() const { return kept_count_.load(); }

  void Respond(uint32_t request_id, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    outgoing_.emplace_back(request_id, std::move(body));
  }

 private:
  void Serve() {
    if (!fake_.AcceptHello() || !fake_.Open(++token_, static_cast<uint32_t>(lifetime_.count()))) {
      return;
    }
    while (!stop_) {
      std::deque<std::pair<uint32_t, std::string>> out;
      {
        std::lock_guard<std::mutex> lock(mu_);
        out.swap(outgoing_);
      }
      for (auto& [id, body] : out) fake_.Respond(id, body);
      if (!fake_.Readable(milliseconds(10))) continue;
      std::optional<testing::ClientMessage> m = fake_.ReadMessage();
      if (!m) return;  // the client went away
      Handle(std::move(*m));
    }
  }

  void Handle(testing::ClientMessage m) {
    if (m.type == MessageType::kOpen) {
      fake_.AnswerOpen(m, ++token_, static_cast<uint32_t>(lifetime_.count()));
      ++renewals_;
      return;
    }
    switch (m.type_id) {
      case encoding_id::kCreateSessionRequest: {
        CreateSessionResponse r;
        r.session_id = NodeId::Numeric(1, 1);
        r.authentication_token = NodeId::Numeric(1, 2);
        r.revised_session_timeout = 60000;
        fake_.Respond(m.request_id, Answer(r));
        return;
      }
      case encoding_id::kActivateSessionRequest:
        fake_.Respond(m.request_id, Answer(ActivateSessionResponse{}));
        return;
      case encoding_id::kCreateSubscriptionRequest: {
        CreateSubscriptionResponse r;
        r.subscription_id = kSubscriptionId;
        r.revised_publishing_interval = 100;
        r.revised_lifetime_count = 10000;
        r.revised_max_keep_alive_count = 10;
        fake_.Respond(m.request_id, Answer(r));
        return;
      }
      case encoding_id::kCreateMonitoredItemsRequest: {
        CreateMonitoredItemsResponse r;
        r.results.resize(1);
        fake_.Respond(m.request_id, Answer(r));
        return;
      }
      case encoding_id::kCloseSessionRequest:
        fake_.Respond(m.request_id, Answer(CloseSessionResponse{}));
        return;
      case encoding_id::kPublishRequest:
      case encoding_id::kRepublishRequest: {
        std::lock_guard<std::mutex> lock(mu_);
        kept_.push_back(std::move(m));
        ++kept_count_;
        return;
      }
      default:
        return;  // CloseSecureChannel and the like: no answer
    }
  }

  const milliseconds lifetime_;
  testing::FakeServer fake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> renewals_{0};
  std::atomic<int> kept_count_{0};
  uint32_t token_ = 0;  // server thread only
  mutable std::mutex mu_;
  std::deque<testing::ClientMessage> kept_;
  std::deque<std::pair<uint32_t, std::string>> outgoing_;
};

// Message `sequence_number` with `count` data changes of item 101 (values
// first, first + 1, ...); a keep-alive when `count` is 0.
NotificationMessage Message(uint32_t sequence_number, int count, int32_t first = 0) {
  NotificationMessage m;
  m.sequence_number = sequence_number;
  m.publish_time = DateTime::Now();
  for (int i = 0; i < count; ++i) {
    DataChangeNotification change;
    MonitoredItemNotification item;
    item.client_handle = 101;
    item.value.value = Variant(int32_t{first + i});
    change.monitored_items.push_back(std::move(item));
    m.notification_data.push_back(MakeExtensionObject(change));
  }
  return m;
}

std::string PublishAnswer(uint32_t sequence_number, int count, std::vector<uint32_t> available = {},
                          int32_t first = 0) {
  PublishResponse r;
  r.subscription_id = kSubscriptionId;
  r.available_sequence_numbers = std::move(available);
  r.notification_message = Message(sequence_number, count, first);
  return Answer(r);
}

// Whether a timer set on the loop now runs within a few seconds.
bool LoopRunsItsTimers(EventLoop& loop) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  loop.At(loop.clock()->Now() + milliseconds(1), [fired] { *fired = true; });
  return ::fl::testing::WaitUntil([&] { return fired->load(); }, seconds(5));
}

TEST(HostileServerTest, FloodAndFarSequenceNumbersNeverStallTheLoop) {
  fl::testing::LogCapture log(log::Level::kDebug);
  HostileServer server(milliseconds(1000));  // a renewal every 750 ms
  SessionOptions options;
  options.endpoint_url = server.url();
  options.log = intake::ServiceClientLog();
  auto session = std::make_unique<Session>(options);
  ASSERT_TRUE(session->Connect().ok());
  auto subscriptions = std::make_unique<SessionSubscriptions>(*session);

  // The callback holds its first call (the resync) until the test lets go.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  DataChangeCallback callback = [&](Subscription&, const DataChangeMessage& message) {
    if (message.kind != DataChangeMessage::Kind::kResync) return;
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  };
  Result<std::shared_ptr<Subscription>> subscribed =
      subscriptions->Subscribe(SubscriptionParameters{}, callback, {"ns=3;s=x"});
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().message();
  Subscription& sub = **subscribed;

  // One answer with more notifications than the queue holds.
  constexpr int kFlood = kNotificationQueueSize + 808;
  std::optional<testing::ClientMessage> first = server.Next();
  ASSERT_TRUE(first.has_value());
  server.Respond(first->request_id, PublishAnswer(1, kFlood));
  ASSERT_TRUE(::fl::testing::WaitUntil([&] { return sub.backlogged(); }, seconds(10)));

  // Meanwhile the loop runs its timers and renews the channel, and asks
  // for no further notifications.
  EXPECT_TRUE(LoopRunsItsTimers(session->loop()));
  const int renewals = server.renewals();
  EXPECT_TRUE(::fl::testing::WaitUntil([&] { return server.renewals() > renewals; }, seconds(5)));
  EXPECT_EQ(server.kept_count(), kMaxOutstandingPublish);  // those sent before the flood
  EXPECT_TRUE(session->connected());

  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // The drop rule: each notification taken while the room is full is dropped.
  ASSERT_TRUE(::fl::testing::WaitUntil(
      [&] { return sub.delivered() + sub.dropped() == static_cast<uint64_t>(kFlood); },
      seconds(20)));
  EXPECT_EQ(sub.delivered(), kNotificationQueueSize - 1);
  EXPECT_EQ(sub.dropped(), static_cast<uint64_t>(kFlood) - (kNotificationQueueSize - 1));

  // Publishing goes on, acknowledging the message (after the two requests
  // still out from before, which stay unanswered). The server answers with a
  // keep-alive that names a number far ahead and lists many as available.
  for (int i = 1; i < kMaxOutstandingPublish; ++i) ASSERT_TRUE(server.Next().has_value());
  std::optional<testing::ClientMessage> next = server.Next();
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->type_id, encoding_id::kPublishRequest);
  Result<PublishRequest> publish = DecodeMessage<PublishRequest>(next->body);
  ASSERT_TRUE(publish.ok());
  ASSERT_EQ(publish->subscription_acknowledgements.size(), 1u);
  EXPECT_EQ(publish->subscription_acknowledgements[0].sequence_number, 1u);
  constexpr uint32_t kFar = 1000000;
  std::vector<uint32_t> available;
  for (uint32_t n = 2; n < 20000; ++n) available.push_back(n);
  server.Respond(next->request_id, PublishAnswer(kFar, 0, available));

  // A few Republish requests, all out at once, for the nearest numbers; the
  // loop goes on while they wait for their answers.
  std::vector<testing::ClientMessage> republish;
  for (int i = 0; i < kMaxRepublish; ++i) {
    std::optional<testing::ClientMessage> r = server.Next();
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(r->type_id, encoding_id::kRepublishRequest) << i;
    Result<RepublishRequest> decoded = DecodeMessage<RepublishRequest>(r->body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->retransmit_sequence_number, static_cast<uint32_t>(2 + i));
    republish.push_back(std::move(*r));
  }
  EXPECT_TRUE(LoopRunsItsTimers(session->loop()));
  for (const testing::ClientMessage& r : republish) {
    server.Respond(r.request_id,
                   testing::ResponseBody(encoding_id::kServiceFault, kBadMessageNotAvailable));
  }
  // The gap is told once, and publishing goes on without more Republish.
  std::optional<testing::ClientMessage> after = server.Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->type_id, encoding_id::kPublishRequest);
  int gap_lines = 0;
  for (const auto& [level, line] : log.LevelsAndMessages()) {
    if (::fl::testing::Contains(line, "lost")) {
      ++gap_lines;
      EXPECT_EQ(line.rfind(StrCat("error: sub=", kSubscriptionId,
                                  " err=notification messages 2 to 999999 lost (999998 of "
                                  "999998): "),
                           0),
                0u)
          << line;
    }
  }
  EXPECT_EQ(gap_lines, 1);
  EXPECT_TRUE(LoopRunsItsTimers(session->loop()));

  subscriptions->Stop();
  (void)session->Close();
}

// A gap closed by Republish: what comes back is handed on before the newer
// message, what does not is told once, and the next Publish acknowledges
// both messages.
TEST(HostileServerTest, GapIsRecoveredInOrderBeforeTheNewerMessage) {
  fl::testing::LogCapture log(log::Level::kDebug);
  HostileServer server(milliseconds(3600000));
  SessionOptions options;
  options.endpoint_url = server.url();
  options.log = intake::ServiceClientLog();
  auto session = std::make_unique<Session>(options);
  ASSERT_TRUE(session->Connect().ok());
  auto subscriptions = std::make_unique<SessionSubscriptions>(*session);
  std::mutex mu;
  std::vector<int32_t> values;
  DataChangeCallback callback = [&](Subscription&, const DataChangeMessage& message) {
    if (message.kind == DataChangeMessage::Kind::kResync) return;
    std::lock_guard<std::mutex> lock(mu);
    values.push_back(*message.value.value.get_if<int32_t>());
  };
  ASSERT_TRUE(subscriptions->Subscribe(SubscriptionParameters{}, callback, {"ns=3;s=x"}).ok());
  std::vector<testing::ClientMessage> out;
  for (int i = 0; i < kMaxOutstandingPublish; ++i) {
    std::optional<testing::ClientMessage> p = server.Next();
    ASSERT_TRUE(p.has_value());
    out.push_back(std::move(*p));
  }
  server.Respond(out[0].request_id, PublishAnswer(1, 1, {}, 10));
  server.Respond(out[1].request_id, PublishAnswer(4, 1, {2, 3, 4}, 40));
  std::vector<uint32_t> asked;
  for (int i = 0; i < 2; ++i) {
    std::optional<testing::ClientMessage> r = server.Next();
    while (r.has_value() && r->type_id == encoding_id::kPublishRequest) r = server.Next();
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(r->type_id, encoding_id::kRepublishRequest);
    const uint32_t n = DecodeMessage<RepublishRequest>(r->body)->retransmit_sequence_number;
    asked.push_back(n);
    if (n == 2) {
      RepublishResponse recovered;
      recovered.notification_message = Message(2, 1, 20);
      server.Respond(r->request_id, Answer(recovered));
    } else {
      server.Respond(r->request_id,
                     testing::ResponseBody(encoding_id::kServiceFault, kBadMessageNotAvailable));
    }
  }
  EXPECT_EQ(asked, (std::vector<uint32_t>{2, 3}));
  ASSERT_TRUE(::fl::testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return values.size() == 3;
      },
      seconds(5)));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(values, (std::vector<int32_t>{10, 20, 40}));
  }
  std::vector<std::string> lost;
  for (const auto& [level, line] : log.LevelsAndMessages()) {
    if (::fl::testing::Contains(line, "lost")) lost.push_back(line);
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind(StrCat("error: sub=", kSubscriptionId,
                                 " err=notification messages 2 to 3 lost (1 of 2): "),
                          0),
            0u)
      << lost[0];
  std::set<uint32_t> acknowledged;
  ASSERT_TRUE(::fl::testing::WaitUntil(
      [&] {
        std::optional<testing::ClientMessage> p = server.Next(milliseconds(100));
        if (p.has_value() && p->type_id == encoding_id::kPublishRequest) {
          Result<PublishRequest> publish = DecodeMessage<PublishRequest>(p->body);
          for (const auto& a : publish->subscription_acknowledgements) {
            acknowledged.insert(a.sequence_number);
          }
        }
        return acknowledged.count(2) != 0 && acknowledged.count(4) != 0;
      },
      seconds(5)));
  subscriptions->Stop();
  (void)session->Close();
}

}  // namespace
}  // namespace fl::opcua
