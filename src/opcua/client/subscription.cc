/*
 * Carries one subscription's notifications from a bounded queue to its callback, on a thread of
 * its own. Enqueue fills the queue from outside; Run empties it and passes each entry to Handle,
 * which sorts it into a resync, an error, a drop or decoded data changes. The map of last values
 * and the wake-up time need no lock because they are used on the callback thread only, while the
 * stop flag, the id and the counters are atomic.
 */
#include "opcua/client/subscription.h"

#include <mutex>
#include <utility>

#include "common/strings.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Subscription::Subscription(uint32_t id, std::map<uint32_t, std::string> items,
                           DataChangeCallback callback, SubscriptionErrorHandler on_error,
                           std::chrono::milliseconds sampling_interval, size_t queue_size)
    : id_(id),
      items_(std::move(items)),
      callback_(std::move(callback)),
      on_error_(std::move(on_error)),
      queue_(queue_size),
      sampling_interval_ms_(sampling_interval.count()) {}

Subscription::~Subscription() { Stop(); }

// Needs no lock: the map is const from construction on, and Renumber leaves it alone.
std::map<uint32_t, std::string> Subscription::items() const { return items_; }

void Subscription::Start() {
  callback_thread_.Start("opcua-callback", [this] { Run(); });
}

void Subscription::Resync() {
  (void)Enqueue(Notification{id(), ExtensionObject{}, std::nullopt, /*resync=*/true});
}

void Subscription::HandleResync() {
  for (const auto& [handle, node_id] : items_) {
    DataChangeMessage message;
    message.kind = DataChangeMessage::Kind::kResync;
    message.node_id = node_id;
    // Checked before each item, so that with many items Stop waits for one callback at most.
    if (stopped_.load()) return;
    callback_(*this, message);
  }
}

void Subscription::HandleWakeUp() {
  DataChangeMessage message;
  message.kind = DataChangeMessage::Kind::kWakeUp;
  // Cleared before the callback runs, because the callback may ask for its next wake-up through
  // WakeUpAt; clearing afterwards would erase that request.
  wake_up_at_.reset();
  callback_(*this, message);
}

bool Subscription::Enqueue(Notification notification) {
  if (stopped_.load()) return false;
  return queue_.Push(std::move(notification));
}

void Subscription::Stop() {
  // The flag is set before the queue closes, so that a callback thread woken by Close finds it set
  // and leaves.
  stopped_.store(true);
  queue_.Close();
  // A thread that joined itself would never return.
  if (!callback_thread_.IsCurrent()) callback_thread_.Join();
}

void Subscription::Run() {
  HandleResync();  // before the first notification: what was there before it
  while (true) {
    BoundedQueue<Notification>::Taken how;
    std::optional<Notification> taken =
        wake_up_at_ ? queue_.PopUntil(*wake_up_at_, &how) : queue_.Pop(&how);
    // An empty result means either that the queue was closed or that the wake-up time came; only
    // the latter goes on to the wake-up below.
    if (stopped_.load() || (!taken && queue_.closed())) return;
    if (!taken) {
      HandleWakeUp();
      continue;
    }
    // Called before the notification is handled, so that a slow callback does not delay it.
    if (how.line_ended && room_handler_) room_handler_();
    Handle(*taken, how.room_was_full);
  }
}

void Subscription::Handle(const Notification& notification, bool taken_from_full_queue) {
  if (notification.resync) {
    HandleResync();
    return;
  }
  if (notification.error) {
    ReportError(*notification.error);
    return;
  }
  if (notification.subscription_id != id()) {
    ReportError(Error(StrCat("notification for subscription ", notification.subscription_id,
                             " reached subscription ", id())));
    return;
  }
  // Tested after the resync and error cases, which are therefore carried out even when the room
  // was full.
  if (taken_from_full_queue) {
    dropped_.fetch_add(1);
    ReportError(Error(StrCat("slow consumer: notification queue full (", queue_.capacity(),
                             " waiting), notification dropped")));
    return;
  }
  const NodeId& type = notification.data.type_id;
  if (type.type == NodeId::Type::kNumeric && type.numeric == DataChangeNotification::kEncodingId) {
    HandleDataChange(notification.data);
  } else if (type.type == NodeId::Type::kNumeric &&
             type.numeric == StatusChangeNotification::kEncodingId) {
    Result<StatusChangeNotification> change =
        DecodeExtensionObject<StatusChangeNotification>(notification.data);
    ReportError(Error(
        change.ok() ? StrCat("status change notification: ", StatusCodeText(change->status.code))
                    : std::string("status change notification")));
  } else {
    ReportError(Error(StrCat("unsupported notification kind ", type.ToString())));
  }
}

void Subscription::HandleDataChange(const ExtensionObject& data) {
  Result<DataChangeNotification> change = DecodeExtensionObject<DataChangeNotification>(data);
  if (!change.ok()) {
    ReportError(Error::Wrap("malformed data change notification: ", change.error()));
    return;
  }
  for (MonitoredItemNotification& item : change->monitored_items) {
    DataChangeMessage message;
    auto it = items_.find(item.client_handle);
    if (it == items_.end()) {
      message.error = Error(StrCat("unknown client handle ", item.client_handle));
    } else {
      const DataValue& value = item.value;
      // Without a time stamp a repeated value can't be told from a new notification, so it is
      // handed on. With one, 5 stamped T and again 5 stamped T is delivered once, but 5 stamped
      // later is delivered again.
      const bool stamped = value.source_timestamp.ticks != 0 || value.server_timestamp.ticks != 0;
      auto last = last_values_.find(item.client_handle);
      if (stamped && last != last_values_.end() && last->second == value) continue;  // a replay
      // Copied before the move below, which empties the item that `value` refers to.
      last_values_[item.client_handle] = value;
      message.node_id = it->second;
      message.value = std::move(item.value);
    }
    if (stopped_.load()) return;
    callback_(*this, message);
    // Counts messages with an unknown handle too, but not resyncs or wake-ups.
    delivered_.fetch_add(1);
  }
}

}  // namespace fl::opcua
