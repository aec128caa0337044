// The subscriptions of a session and their publishing: what the data-change
// subscriptions of the session share. Made once per session (handle counter
// at 100) before the first connection attempt, and kept by OpcuaClient.
//
//   NextHandle      client handles of monitored items (101, 102, ...)
//   HandleError     the subscriptions' error handler ("error: sub=%d err=%s")
//   Subscribe       CreateSubscription + CreateMonitoredItems, then delivery
//                   of the subscription's notifications to its callback thread
//
// The publishing, which runs on the client's event loop from the first
// Subscribe on, keeps Publish requests outstanding on the session (OPC
// 10000-4 §5.13.5): at least one, up to kMaxOutstandingPublish, one fewer
// each time the server answers BadTooManyPublishRequests. It acknowledges
// every notification message it received in the next request. The loop
// never waits for a subscription's callback thread: while notifications wait
// in line behind a subscription's full queue (subscription.h), no further
// Publish is sent, so that only the answers already on their way can add to
// the line. On a gap in a subscription's sequence numbers (a message, or a
// keep-alive naming the next number) it asks for at most kMaxRepublish of
// the missing messages with Republish (§5.13.6), sent at once and answered
// on the loop like Publish; meanwhile it sends no Publish and holds back the
// subscription's newer messages. Then it hands on what came back, in order,
// tells the error handler once what was not recovered ("notification
// messages <first> to <last> lost: ..."), and goes on with the newer
// messages. Of the missing numbers it asks for those the server lists as
// available when it lists any. A Publish failure goes to the error handler
// once, until a Publish succeeds again or the session is restored (a lost
// connection fails every request that was out), and publishing pauses for a
// second after it.
//
// After the client repaired a lost connection (Session's session-restored
// handler) the publishing carries every subscription over before it
// publishes again: on the reactivated session it asks for the kMaxRepublish
// messages after the last one received (those the server still holds come
// back); on a new session it transfers the subscription
// (TransferSubscriptions with initial values, §5.13.7) and republishes the
// available messages (kMaxRepublish at most), or, when the transfer fails (the server
// restarted, or does not support it), re-creates it with the same parameters,
// items and client handles and renumbers it. Delivery goes on through the
// same callback thread, and each subscription's callback then gets a resync
// message (data_change.h): changes may have been missed. A server that answers Publish with
// BadNoSubscription while subscriptions are held has dropped them (their lifetime ran out, or the
// server deleted them): they are re-created the same way, on the same session, after the error
// handler was told.
//
// Thread-safe. The publishing's own steps run on the client's event loop, one
// at a time; the error handler runs on the thread that met the error.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SESSION_SUBSCRIPTIONS_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SESSION_SUBSCRIPTIONS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/session.h"
#include "opcua/client/subscription.h"
#include "opcua/encoding/services.h"

namespace fl::opcua {

// The create-subscription parameters of MonitorNode's subscriptions. At the
// publishing interval of 1 s the server answers a Publish at least every
// 10 s, and a subscription no Publish reaches for half a minute (its
// session's process was killed, say) is deleted, so that it does not take
// the room of the next one on a server with few subscriptions (OPC 10000-4
// §5.13.1: a lifetime count of at least three keep-alive counts).
struct SubscriptionParameters {
  std::chrono::milliseconds interval = kSubscriptionInterval;  // requested publishing interval
  uint32_t lifetime_count = 30;
  uint32_t max_keep_alive_count = 10;
  uint32_t max_notifications_per_publish = 10000;
  bool publishing_enabled = true;
  uint8_t priority = 0;
};

// Publish requests the publishing keeps outstanding at most.
inline constexpr int kMaxOutstandingPublish = 3;
// Republish requests sent for one gap in a subscription's sequence numbers
// at most; the rest of a larger gap is reported lost at once.
inline constexpr int kMaxRepublish = 4;

// Owned by OpcuaClient beside the session it is made for, which outlives it;
// its steps on the loop and its requests' answers refer to it, so it is
// destroyed only once the session is closed (its loop joined, its requests
// failed).
class SessionSubscriptions {
 public:
  explicit SessionSubscriptions(Session& session);
  // Stop().
  ~SessionSubscriptions();
  SessionSubscriptions(const SessionSubscriptions&) = delete;
  SessionSubscriptions& operator=(const SessionSubscriptions&) = delete;

  Session& session() const { return *session_; }

  // Stops the publishing (no step starts after it) and joins every
  // subscription's callback thread (a callback in progress finishes first);
  // the subscriptions stay on the server until the session closes.
  // Idempotent; not to be called from a callback.
  void Stop();

  // The client handle of the next monitored item: the counter starts at 100
  // and is incremented before each use, so the first item gets 101; handles
  // keep counting across the subscriptions of the session.
  uint32_t NextHandle() { return ++last_handle_; }

  // The error handler of the subscriptions: logs "error: sub=<id> err=<text>"
  // at info level.
  void HandleError(uint32_t subscription_id, const Error& error) const;

  // Creates a subscription with `parameters` and one monitored item per node
  // (Value attribute, timestamps Both, Reporting, the next client handle,
  // sampling interval 0, no filter, queue size 10, discard oldest), starts
  // its callback thread and its publishing. Errors: a node id that does not
  // parse (nothing sent), either request failing or answering other than
  // Good, a subscription id of 0 or already in use, a number of item results
  // other than the number of items, an item status other than Good (the
  // subscription is then deleted on the server again).
  Result<std::shared_ptr<Subscription>> Subscribe(const SubscriptionParameters& parameters,
                                                  DataChangeCallback callback,
                                                  const std::vector<std::string>& node_ids);

 private:
  // A notification message as it came, with the sequence numbers the server
  // listed as available beside it.
  struct Received {
    uint32_t subscription_id = 0;
    NotificationMessage message;
    std::vector<uint32_t> available;
  };
  // The Republish requests for one gap and what they brought back.
  struct Recovery {
    uint64_t id = 0;      // tells answers of this recovery from older ones
    uint32_t after = 0;   // the last sequence number handed on before the gap
    uint32_t until = 0;   // the first number after the gap; 0: open (after a repair)
    int waiting = 0;      // requests not answered yet
    bool listed = false;  // asked for what the server listed as available
    std::map<uint32_t, NotificationMessage> recovered;  // by distance from `after`
    std::optional<Error> failure;                       // the first refusal
    std::optional<Received> newer;  // the message that showed the gap (none for a keep-alive)
    std::deque<Received> behind;    // what came for the subscription meanwhile
    bool resync_after = false;      // the callbacks are told to look once it ends
  };
  // What the publishing knows of one subscription. All but `subscription`
  // and `parameters` are used on the loop only.
  struct Entry {
    std::shared_ptr<Subscription> subscription;
    SubscriptionParameters parameters;
    std::chrono::milliseconds keep_alive_period{0};  // revised interval x keep-alive count
    uint32_t last_sequence = 0;                      // of the last message handed on; 0: none yet
    std::optional<Recovery> recovery;                // a gap being recovered
  };
  // A Republish answer, for the recovery `recovery_id` of `entry`.
  struct Republished {
    std::shared_ptr<Entry> entry;
    uint64_t recovery_id = 0;
    uint32_t sequence_number = 0;
    Result<RepublishResponse> response;
  };
  // What the publishing must do before it publishes again: nothing;
  // recover what the lost channel held back; carry the subscriptions over to
  // a new session; re-create subscriptions the server no longer holds.
  enum class Repair { kNone, kSameSession, kNewSession, kRecreate };

  // A subscription as the server made it.
  struct Created {
    uint32_t id = 0;
    std::chrono::milliseconds keep_alive_period{0};  // revised interval x keep-alive count
    std::chrono::milliseconds sampling_interval{0};  // the longest revised for the items
  };
  Result<Created> CreateOnServer(const SubscriptionParameters& parameters,
                                 const std::map<uint32_t, std::string>& items);
  void DeleteOnServer(uint32_t subscription_id);
  void OnSessionRestored(bool new_session) LOCKS_EXCLUDED(mu_);

  // Has Pump run on the loop, once however often it is asked.
  void SchedulePump() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The publishing's steps (on the loop): carries subscriptions over after a
  // repair, handles the answers in the inbox, sends Publish requests while
  // fewer than max_outstanding_ are out; returns when nothing is left to do.
  void Pump() LOCKS_EXCLUDED(mu_);
  // Sends one Publish; mu_ is released while it goes out.
  void SendPublish() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True while a subscription's notifications wait in line behind its full
  // queue, or a gap is being recovered: no Publish goes out then.
  bool HoldsBack() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A Publish answer with what its request acknowledged and the number of
  // re-creations made before it was sent.
  struct Answer {
    Result<PublishResponse> response;
    std::vector<SubscriptionAcknowledgement> acks;
    uint64_t recreations = 0;
  };
  void OnPublishResponse(Answer answer);
  // A message received for `entry`: acknowledged, then held back behind a
  // recovery in progress, or else sequenced (Sequence).
  void HandleMessage(const std::shared_ptr<Entry>& entry, Received received);
  // Hands on the message unless it came before; on a gap, recovers first.
  void Sequence(const std::shared_ptr<Entry>& entry, Received received);
  // Sends the Republish requests for the messages after entry.last_sequence
  // and before `until` (0: the kMaxRepublish next ones), of `available` when
  // the server lists any; `newer` is handed on after them.
  void StartRecovery(const std::shared_ptr<Entry>& entry, uint32_t until,
                     const std::vector<uint32_t>& available, std::optional<Received> newer,
                     bool resync_after = false);
  void OnRepublished(Republished answer);
  // Hands on what the recovery brought back, reports what it did not, then
  // the newer message and what waited behind it.
  void FinishRecovery(const std::shared_ptr<Entry>& entry);
  void HandOn(Entry& entry, uint32_t subscription_id, NotificationMessage message);
  void CarryOver(Repair repair);
  // The same subscription again on the server, with the same parameters,
  // items and client handles; the entry is renumbered.
  Status Recreate(const std::shared_ptr<Entry>& entry);
  std::chrono::milliseconds PublishTimeout() const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Session* const session_;
  std::atomic<uint32_t> last_handle_{100};

  mutable Mutex mu_;
  // By the server's subscription id.
  std::map<uint32_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::vector<SubscriptionAcknowledgement> pending_acks_ GUARDED_BY(mu_);
  std::deque<Answer> inbox_ GUARDED_BY(mu_);
  std::deque<Republished> republished_ GUARDED_BY(mu_);
  uint64_t last_recovery_id_ GUARDED_BY(mu_) = 0;
  uint64_t recreations_ GUARDED_BY(mu_) = 0;  // subscriptions made again so far (Recreate)
  int outstanding_ GUARDED_BY(mu_) = 0;
  int max_outstanding_ GUARDED_BY(mu_) = kMaxOutstandingPublish;
  Repair repair_ GUARDED_BY(mu_) = Repair::kNone;
  bool publishing_ GUARDED_BY(mu_) = false;      // since the first Subscribe
  bool pump_scheduled_ GUARDED_BY(mu_) = false;  // Pump is posted to the loop and has not begun
  bool publish_paused_ GUARDED_BY(mu_) = false;  // after a failure, until its retry time
  bool publish_failure_reported_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SESSION_SUBSCRIPTIONS_H_
