// One data-change subscription of the session, as MonitorNode uses it: the
// server's subscription id, the monitored items (client handle -> node id),
// and the ordered hand-over of notifications from the publishing (on the
// client's event loop) to the subscription's own callback thread.
//
// The publishing (SessionSubscriptions) puts each notification of a publish
// response on the queue (room for kNotificationQueueSize) with Enqueue,
// which never waits: notifications that find the room full wait in line
// behind it (backlogged()), as the publishing's own would, and the
// publishing asks for no further notifications (sends no Publish) until the
// line has moved into the room (the room handler). The callback thread takes
// them off in order and handles each one:
//   - a resync becomes one resync DataChangeMessage per monitored item, in
//     handle order, to the callback; the callback thread begins with one,
//     before the first notification, and Resync queues one;
//   - a notification that carries an error goes to the error handler;
//   - one for another subscription id goes to the error handler, naming both;
//   - one taken while the room was full (kNotificationQueueSize waiting) is
//     dropped: dropped() grows by one, the error handler gets a slow-consumer
//     error; while notifications wait in line, the room stays full, so each
//     one taken is dropped until the line is gone;
//   - a DataChangeNotification is split into its monitored-item
//     notifications, in order; each becomes a DataChangeMessage (an error
//     naming the handle when the handle is not one of this subscription's)
//     and goes to the callback, which runs on the callback thread; delivered()
//     grows by one after each return. A notification whose data value,
//     time stamps included, is the one last handed on for its item is a
//     replay, not a change, and is dropped: servers have been seen to send
//     a notification again in a new message after the connection that
//     carried the first one broke, beside the message a Republish recovers;
//   - any other kind (status change, events) goes to the error handler.
// So callbacks of one subscription never overlap and keep the server's order.
// A callback may ask to be called again at a time of its choice
// (WakeUpAt): once that time has come, the callback thread hands it one
// wake-up message as soon as no notification is waiting. This lets a
// receiver look at its node again without a thread of its own.
//
// Threads: id(), items(), sampling_interval(), delivered(), dropped() and
// backlogged() may be read from any thread. Enqueue is called by the
// publishing only; SetRoomHandler, Start, Stop and Renumber by the owner
// (SessionSubscriptions); WakeUpAt by the callback only.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SUBSCRIPTION_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SUBSCRIPTION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/named_thread.h"
#include "opcua/client/data_change.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// Room of a subscription's notification queue.
inline constexpr size_t kNotificationQueueSize = 8192;

// Receives the errors of a subscription (its id and the error).
using SubscriptionErrorHandler = std::function<void(uint32_t subscription_id, const Error& error)>;

// One entry of a publish response's NotificationData as queued for the
// callback thread, or an error instead of it.
struct Notification {
  uint32_t subscription_id = 0;  // the id the server published it under
  ExtensionObject data;
  std::optional<Error> error;
  bool resync = false;  // no data: tell the callback to look at the items again
};

class Subscription {
 public:
  // A subscription known to the server as `id` with the monitored `items`
  // (client handle -> node id text), sampled by the server at
  // `sampling_interval` (the longest the server revised for the items). The
  // callback thread starts with Start.
  Subscription(uint32_t id, std::map<uint32_t, std::string> items, DataChangeCallback callback,
               SubscriptionErrorHandler on_error,
               std::chrono::milliseconds sampling_interval = std::chrono::milliseconds(0),
               size_t queue_size = kNotificationQueueSize);
  // Stop().
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  uint32_t id() const { return id_.load(); }
  // Client handle -> node id text.
  std::map<uint32_t, std::string> items() const;
  // Data-change messages handed to the callback.
  uint64_t delivered() const { return delivered_.load(); }
  // Notifications dropped because the queue was full.
  uint64_t dropped() const { return dropped_.load(); }
  // True while notifications wait in line behind the full room.
  bool backlogged() const { return queue_.backlogged(); }
  // How often the server samples the items: a change that is undone within
  // this time may come as no notification at all.
  std::chrono::milliseconds sampling_interval() const {
    return std::chrono::milliseconds(sampling_interval_ms_.load());
  }

  // Runs on the callback thread each time the last notification waiting in
  // line has moved into the room; it must not block. Set before Start.
  void SetRoomHandler(std::function<void()> handler) { room_handler_ = std::move(handler); }
  // From the callback only: one wake-up message once `at` has come and no
  // notification waits; nullopt asks for none. The request stands until the
  // wake-up is handed on or another request replaces it.
  void WakeUpAt(std::optional<std::chrono::steady_clock::time_point> at) { wake_up_at_ = at; }

  // Starts the callback thread, which begins with a resync. Once only.
  void Start();
  // Queues a resync behind the notifications already waiting: after a
  // repair of the session, changes may have been missed.
  void Resync();
  // Puts `notification` on the queue, in line behind the room when the room
  // is full; never waits. False once Stop has run (the notification is
  // dropped).
  bool Enqueue(Notification notification);
  // Closes the queue and ends the callback thread after the notification in
  // hand (what is still queued is not handed on). Idempotent; not to be
  // called from the callback.
  void Stop();

  // The id of the subscription that replaces this one on the server (same
  // items and handles), e.g. after the session was recreated, and the
  // sampling interval the server revised for it.
  void Renumber(uint32_t id, std::chrono::milliseconds sampling_interval) {
    id_.store(id);
    sampling_interval_ms_.store(sampling_interval.count());
  }

 private:
  void Run();
  void Handle(const Notification& notification, bool taken_from_full_queue);
  void HandleDataChange(const ExtensionObject& data);
  void HandleResync();
  void HandleWakeUp();
  void ReportError(const Error& error) const { on_error_(id(), error); }

  std::atomic<uint32_t> id_;
  const std::map<uint32_t, std::string> items_;
  const DataChangeCallback callback_;
  const SubscriptionErrorHandler on_error_;
  std::function<void()> room_handler_;  // set before the callback thread starts
  BoundedQueue<Notification> queue_;
  // The data value last handed on per client handle (callback thread only).
  std::map<uint32_t, DataValue> last_values_;
  std::atomic<int64_t> sampling_interval_ms_;
  // The wake-up the callback asked for (callback thread only).
  std::optional<std::chrono::steady_clock::time_point> wake_up_at_;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stopped_{false};
  NamedThread callback_thread_;  // "opcua-callback"
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SUBSCRIPTION_H_
