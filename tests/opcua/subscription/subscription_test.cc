// The hand-over from the publishing thread to a subscription's callback thread:
// what reaches the callback, what reaches the error handler, and the drop
// rule of the full queue.
#include "opcua/client/subscription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/strings.h"
#include "opcua/client/value_text.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using std::chrono::seconds;

constexpr uint32_t kSubId = 7;
constexpr uint32_t kHandle = 101;
constexpr char kNode[] = "ns=3;s=\"LogFeedingData\".\"requestStatus\"";

// Records what the callback and the error handler receive.
class Recorder {
 public:
  DataChangeCallback Callback() {
    return [this](Subscription& sub, const DataChangeMessage& msg) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(sub.id(), kSubId);
      if (msg.kind == DataChangeMessage::Kind::kResync) {
        EXPECT_EQ(msg.node_id, kNode);
        EXPECT_TRUE(msg.value.value.empty());
        ++resyncs_;
        return;
      }
      messages_.push_back(msg);
    };
  }
  SubscriptionErrorHandler OnError() {
    return [this](uint32_t sub, const Error& error) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(StrCat(sub, ": ", error.message()));
    };
  }
  std::vector<DataChangeMessage> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  int resyncs() {
    std::lock_guard<std::mutex> lock(mu_);
    return resyncs_;
  }

 private:
  std::mutex mu_;
  int resyncs_ = 0;
  std::vector<DataChangeMessage> messages_;
  std::vector<std::string> errors_;
};

MonitoredItemNotification Item(uint32_t handle, Variant value, int64_t stamp = 0) {
  MonitoredItemNotification item;
  item.client_handle = handle;
  item.value.value = std::move(value);
  item.value.source_timestamp.ticks = stamp;
  return item;
}

Notification DataChange(std::vector<MonitoredItemNotification> items, uint32_t sub = kSubId) {
  DataChangeNotification change;
  change.monitored_items = std::move(items);
  return Notification{sub, MakeExtensionObject(change), std::nullopt};
}

Notification Failed(const std::string& text) {
  Notification notification;
  notification.subscription_id = kSubId;
  notification.error = Error(text);
  return notification;
}

TEST(SubscriptionTest, HandsEachNotificationToTheCallbackOrTheErrorHandler) {
  StatusChangeNotification status_change;
  status_change.status.code = kBadTimeout;
  ExtensionObject event;  // an EventNotificationList (916), which nobody decodes
  event.type_id = NodeId::Numeric(0, 916);
  event.encoding = ExtensionObject::Encoding::kBinary;
  const struct {
    const char* name;
    Notification notification;
    std::vector<std::string> want_values;  // ValueText of the messages, "error:<text>" for errors
    std::string want_error;                // part of the one error handler text; "" for none
  } cases[] = {
      {"two items in order",
       DataChange({Item(kHandle, uint16_t{10}), Item(kHandle, uint16_t{20})}),
       {"10", "20"},
       ""},
      {"no value", DataChange({Item(kHandle, Variant())}), {"<nil>"}, ""},
      // A notification sent again (same value and time stamps) is a replay;
      // the same value without time stamps, or with new ones, is a change.
      {"replayed",
       DataChange({Item(kHandle, uint16_t{10}, 5), Item(kHandle, uint16_t{10}, 5),
                   Item(kHandle, uint16_t{10}, 6), Item(kHandle, uint16_t{7}),
                   Item(kHandle, uint16_t{7})}),
       {"10", "10", "7", "7"},
       ""},
      {"unknown handle",
       DataChange({Item(999, uint16_t{1})}),
       {"error:unknown client handle 999"},
       ""},
      {"carries an error", Failed("publish failed"), {}, "7: publish failed"},
      {"foreign subscription",
       DataChange({Item(kHandle, uint16_t{1})}, 8),
       {},
       "7: notification for subscription 8 reached subscription 7"},
      {"status change",
       Notification{kSubId, MakeExtensionObject(status_change), std::nullopt},
       {},
       "BadTimeout (0x800A0000)"},
      {"event",
       Notification{kSubId, event, std::nullopt},
       {},
       "7: unsupported notification kind i=916"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Subscription sub(kSubId, {{kHandle, kNode}}, recorder.Callback(), recorder.OnError());
    sub.Start();
    ASSERT_TRUE(sub.Enqueue(c.notification));
    // A marker after it: once it arrived, the case's notification was handled.
    ASSERT_TRUE(sub.Enqueue(DataChange({Item(kHandle, std::string("end"))})));
    ASSERT_TRUE(::fl::testing::WaitUntil(
        [&] {
          auto m = recorder.messages();
          return !m.empty() && m.back().value.value == Variant(std::string("end"));
        },
        seconds(5)));
    sub.Stop();
    std::vector<std::string> got;
    for (const DataChangeMessage& m : recorder.messages()) {
      got.push_back(m.error ? "error:" + m.error->message() : ValueText(m.value.value));
    }
    got.pop_back();  // the marker
    EXPECT_EQ(got, c.want_values);
    std::vector<std::string> errors = recorder.errors();
    if (c.want_error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.want_error), std::string::npos) << errors[0];
    }
    EXPECT_EQ(sub.delivered(), c.want_values.size() + 1);
    EXPECT_EQ(sub.dropped(), 0u);
    EXPECT_EQ(recorder.resyncs(), 1);  // the one the callback thread begins with
  }
}

TEST(SubscriptionTest, ResyncComesFirstAndAgainBehindWaitingNotifications) {
  Recorder recorder;
  Subscription sub(kSubId, {{kHandle, kNode}}, recorder.Callback(), recorder.OnError());
  ASSERT_TRUE(sub.Enqueue(DataChange({Item(kHandle, uint16_t{10})})));
  sub.Start();
  ASSERT_TRUE(
      ::fl::testing::WaitUntil([&] { return recorder.messages().size() == 1; }, seconds(5)));
  EXPECT_EQ(recorder.resyncs(), 1);  // before the waiting notification
  sub.Resync();
  ASSERT_TRUE(sub.Enqueue(DataChange({Item(kHandle, uint16_t{20})})));
  ASSERT_TRUE(
      ::fl::testing::WaitUntil([&] { return recorder.messages().size() == 2; }, seconds(5)));
  EXPECT_EQ(recorder.resyncs(), 2);
  EXPECT_TRUE(recorder.errors().empty());
}

TEST(SubscriptionTest, MessageTakenFromAFullQueueIsDroppedAndCounted) {
  Recorder recorder;
  Subscription sub(kSubId, {{kHandle, kNode}}, recorder.Callback(), recorder.OnError());
  for (uint32_t i = 0; i < kNotificationQueueSize; ++i) {
    ASSERT_TRUE(sub.Enqueue(DataChange({Item(kHandle, i)})));
  }
  sub.Start();  // 8192 waiting: the first one taken is dropped, the rest delivered
  ASSERT_TRUE(::fl::testing::WaitUntil(
      [&] { return sub.delivered() == kNotificationQueueSize - 1; }, seconds(10)));
  EXPECT_EQ(sub.dropped(), 1u);
  std::vector<DataChangeMessage> messages = recorder.messages();
  ASSERT_EQ(messages.size(), kNotificationQueueSize - 1);
  for (uint32_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].value.value, Variant(i + 1)) << i;
  }
  std::vector<std::string> errors = recorder.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("7: slow consumer"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace fl::opcua
