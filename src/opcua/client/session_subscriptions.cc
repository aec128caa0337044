/*
 * Keeps a set of OPC UA subscriptions running over one session, through gaps in the messages,
 * reconnects and new sessions. Subscribe creates a subscription on the server and registers its
 * entry; from then on Pump, posted to the session's event loop, takes one step at a time: repairs,
 * then Republish answers, then Publish answers, then new Publish requests. The network callbacks
 * only queue answers under mu_ and schedule Pump. A message passes from OnPublishResponse through
 * HandleMessage and Sequence to HandOn; a gap in the sequence numbers leads through StartRecovery
 * and FinishRecovery first. No Publish goes out while an entry is recovering or backlogged.
 */
#include "opcua/client/session_subscriptions.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

// Between two attempts to carry a subscription over when one failed.
constexpr std::chrono::seconds kCarryOverRetry{5};
// The pause after a Publish failed for a reason that may last, before the
// next one goes out.
constexpr std::chrono::seconds kPublishRetry{1};
// Revised intervals (ms) beyond this are taken as this: an hour.
constexpr double kLongestRevisedInterval = 3600000;

// Sequence numbers of notification messages count from 1 and roll over from
// 4294967295 to 1 (OPC 10000-4 §7.25).
uint32_t NextSequence(uint32_t n) { return n == UINT32_MAX ? 1 : n + 1; }
// Both 0 and 1 give 4294967295, so the result is never 0, the value that stands for "no number" in
// last_sequence and in a recovery's `until`.
uint32_t PreviousSequence(uint32_t n) { return n <= 1 ? UINT32_MAX : n - 1; }
// How far `b` lies after `a` along the roll-over (0: the same number).
uint32_t Distance(uint32_t a, uint32_t b) { return b - a - (b < a ? 1 : 0); }
// True when `b` comes after `a` (less than half the range ahead).
bool After(uint32_t a, uint32_t b) { return a != b && Distance(a, b) < (1u << 31); }

}  // namespace

// The session is held by pointer and not owned, so it has to outlive this object.
SessionSubscriptions::SessionSubscriptions(Session& session) : session_(&session) {}

SessionSubscriptions::~SessionSubscriptions() { Stop(); }

// Once stopping_ is set, SchedulePump posts nothing more and a pass under way ends at its next
// turn of the loop. The subscriptions are stopped from a copy of the map, outside mu_, because the
// room handler installed in Subscribe takes that mutex.
void SessionSubscriptions::Stop() {
  std::map<uint32_t, std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    entries = entries_;
  }
  for (auto& [id, entry] : entries) entry->subscription->Stop();
}

// Id 0 marks an error that belongs to no single subscription, such as a failed Publish.
// OnPublishResponse also calls this with mu_ held, so it must not lock mu_ itself.
void SessionSubscriptions::HandleError(uint32_t subscription_id, const Error& error) const {
  session_->log().Info(StrCat("error: sub=", subscription_id, " err=", error.message()));
}

// ------------------------------------------------------------ subscriptions

Result<SessionSubscriptions::Created> SessionSubscriptions::CreateOnServer(
    const SubscriptionParameters& parameters, const std::map<uint32_t, std::string>& items) {
  // The item request is built before anything is sent: a node id that does not parse then returns
  // early with nothing left behind on the server. The subscription id is filled in once it is
  // known.
  CreateMonitoredItemsRequest create_items;
  create_items.timestamps_to_return = TimestampsToReturn::kBoth;
  for (const auto& [handle, text] : items) {
    FL_ASSIGN_OR_RETURN(NodeId node, NodeId::Parse(text));
    MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = std::move(node);
    item.item_to_monitor.attribute_id = kAttributeValue;
    item.monitoring_mode = MonitoringMode::kReporting;
    item.requested_parameters.client_handle = handle;
    // An interval of 0 asks for the fastest rate the server can practically sample at. With the
    // queue of 10 below, the oldest values are the ones given up when more than 10 changes gather
    // between two publishes.
    item.requested_parameters.sampling_interval = 0;
    item.requested_parameters.queue_size = 10;
    item.requested_parameters.discard_oldest = true;
    create_items.items_to_create.push_back(std::move(item));
  }

  CreateSubscriptionRequest create;
  create.requested_publishing_interval = static_cast<double>(parameters.interval.count());
  create.requested_lifetime_count = parameters.lifetime_count;
  create.requested_max_keep_alive_count = parameters.max_keep_alive_count;
  create.max_notifications_per_publish = parameters.max_notifications_per_publish;
  create.publishing_enabled = parameters.publishing_enabled;
  create.priority = parameters.priority;
  Result<CreateSubscriptionResponse> created = session_->Call<CreateSubscriptionResponse>(create);
  if (!created.ok()) return Error::Wrap("create subscription: ", created.error());
  if (created->subscription_id == 0) {
    return ErrorWithCode(kBadUnknownResponse,
                         "create subscription: the server sent subscription id 0");
  }
  const uint32_t id = created->subscription_id;
  Created result;
  result.id = id;
  // The longest silence to expect from the server, taken from its revised values and not the
  // requested ones: 500 ms with a keep-alive count of 10 gives 5000 ms. An interval below 1 ms
  // counts as 1 and a count of 0 as 1, so the period is never zero; the upper clamp keeps the
  // product within int64_t.
  result.keep_alive_period = std::chrono::milliseconds(static_cast<int64_t>(
      std::clamp(created->revised_publishing_interval, 1.0, kLongestRevisedInterval) *
      std::max<uint32_t>(created->revised_max_keep_alive_count, 1)));

  create_items.subscription_id = id;
  Result<CreateMonitoredItemsResponse> made =
      session_->Call<CreateMonitoredItemsResponse>(create_items);
  Status items_status = made.status();
  // The loop below pairs result i with requested item i, so the two lists must have the same
  // length before any result is read.
  if (items_status.ok() && made->results.size() != create_items.items_to_create.size()) {
    items_status =
        ErrorWithCode(kBadUnknownResponse,
                      StrCat("create monitored items: ", made->results.size(), " results for ",
                             create_items.items_to_create.size(), " items"));
  }
  if (items_status.ok()) {
    for (size_t i = 0; i < made->results.size(); ++i) {
      // A server that does not say (or says nonsense) samples as asked.
      const double revised = made->results[i].revised_sampling_interval;
      if (revised > 0) {
        // The slowest item decides: revised intervals of 100 and 250 ms leave 250 ms for the whole
        // subscription.
        result.sampling_interval =
            std::max(result.sampling_interval, std::chrono::milliseconds(static_cast<int64_t>(
                                                   std::min(revised, kLongestRevisedInterval))));
      }
      uint32_t code = made->results[i].status_code.code;
      if (!IsGood(code)) {
        items_status = ErrorWithCode(
            code, StrCat("create monitored item ",
                         create_items.items_to_create[i].item_to_monitor.node_id.ToString(), ": ",
                         StatusCodeText(code)));
        break;
      }
    }
  } else {
    items_status = Error::Wrap("create monitored items: ", items_status.error());
  }
  // All or nothing: one refused item fails the whole creation, and the subscription already made
  // is deleted so that the server does not keep one that has no entry here.
  if (!items_status.ok()) {
    DeleteOnServer(id);
    return items_status.error();
  }
  return result;
}

// Best effort: the outcome is ignored, since the callers go on in the same way whether or not the
// server still had the subscription.
void SessionSubscriptions::DeleteOnServer(uint32_t subscription_id) {
  DeleteSubscriptionsRequest request;
  request.subscription_ids = {subscription_id};
  (void)session_->Call<DeleteSubscriptionsResponse>(std::move(request));
}

// Runs on the caller's thread and waits for the server's answers without holding mu_. Each element
// of node_ids gets its own client handle, so a node named twice is monitored twice. On any error
// nothing is added to entries_.
Result<std::shared_ptr<Subscription>> SessionSubscriptions::Subscribe(
    const SubscriptionParameters& parameters, DataChangeCallback callback,
    const std::vector<std::string>& node_ids) {
  for (const std::string& text : node_ids) FL_RETURN_IF_ERROR(NodeId::Parse(text).status());
  std::map<uint32_t, std::string> items;
  for (const std::string& text : node_ids) items[NextHandle()] = text;

  auto entry = std::make_shared<Entry>();
  entry->parameters = parameters;
  FL_ASSIGN_OR_RETURN(Created created, CreateOnServer(parameters, items));
  const uint32_t id = created.id;
  entry->keep_alive_period = created.keep_alive_period;
  {
    MutexLock lock(&mu_);
    // An id that is already held is refused without DeleteOnServer, because deleting by that id
    // would hit the subscription of the existing entry.
    if (entries_.count(id) != 0) {
      return ErrorWithCode(kBadUnknownResponse, StrCat("create subscription: subscription id ", id,
                                                       " is already in use"));
    }
  }
  entry->subscription = std::make_shared<Subscription>(
      id, std::move(items), std::move(callback),
      [this](uint32_t subscription_id, const Error& error) { HandleError(subscription_id, error); },
      created.sampling_interval);
  // The line behind a full queue is gone: publishing may go on.
  entry->subscription->SetRoomHandler([this] {
    MutexLock lock(&mu_);
    SchedulePump();
  });
  // Started before the entry goes into entries_: the pump finds subscriptions only through that
  // map, so no message can reach one that has not been started.
  entry->subscription->Start();

  MutexLock lock(&mu_);
  entries_[id] = entry;
  // Done for the first subscription only; the handler covers every entry, including later ones.
  if (!publishing_) {
    publishing_ = true;
    session_->SetSessionRestoredHandler(
        [this](bool new_session) { OnSessionRestored(new_session); });
  }
  SchedulePump();
  return entry->subscription;
}

void SessionSubscriptions::OnSessionRestored(bool new_session) {
  MutexLock lock(&mu_);
  // A new session outranks whatever repair is pending, while a restored channel on the same
  // session only counts when none is. Otherwise a reconnect could replace a pending kNewSession or
  // kRecreate with the lighter kSameSession, and the subscriptions would not be transferred or
  // made again.
  if (new_session) {
    repair_ = Repair::kNewSession;
  } else if (repair_ == Repair::kNone) {
    repair_ = Repair::kSameSession;
  }
  // Lets the next Publish failure be reported again.
  publish_failure_reported_ = false;
  SchedulePump();
}

// ----------------------------------------------------------------- publishing

std::chrono::milliseconds SessionSubscriptions::PublishTimeout() const {
  std::chrono::milliseconds longest{0};
  for (const auto& [id, entry] : entries_) longest = std::max(longest, entry->keep_alive_period);
  // The server answers at the latest after a keep-alive period.
  constexpr std::chrono::milliseconds kMax{std::numeric_limits<uint32_t>::max() / 2};
  return std::min(longest + kRequestTimeout, kMax);
}

// Needs mu_ held. At most one pass is waiting in the loop at a time, however many callbacks ask
// for one.
void SessionSubscriptions::SchedulePump() {
  if (pump_scheduled_ || stopping_) return;
  pump_scheduled_ = true;
  session_->loop().Post([this] { Pump(); });
}

// Entry state such as last_sequence and recovery is changed only by code reached from here, which
// is why much of it is used without mu_; calling those methods from another thread would break
// that. The mutex is released around each handler, since the handlers lock it themselves and some
// wait for the server. After each step the loop starts again from the top, as anything may have
// changed meanwhile.
void SessionSubscriptions::Pump() {
  MutexLock lock(&mu_);
  // Cleared before the work starts, so that a request made during this pass posts another one and
  // is not lost.
  pump_scheduled_ = false;
  while (!stopping_) {
    // Without a connection the repair stays pending, and the Publish condition further down keeps
    // new requests back until it has been taken up.
    if (repair_ != Repair::kNone && session_->connected()) {
      Repair repair = std::exchange(repair_, Repair::kNone);
      mu_.Unlock();
      CarryOver(repair);
      mu_.Lock();
      continue;
    }
    if (!republished_.empty()) {
      Republished answer = std::move(republished_.front());
      republished_.pop_front();
      mu_.Unlock();
      OnRepublished(std::move(answer));
      mu_.Lock();
      continue;
    }
    if (!inbox_.empty()) {
      Answer answer = std::move(inbox_.front());
      inbox_.pop_front();
      mu_.Unlock();
      OnPublishResponse(std::move(answer));
      mu_.Lock();
      continue;
    }
    if (!entries_.empty() && repair_ == Repair::kNone && outstanding_ < max_outstanding_ &&
        !publish_paused_ && !HoldsBack() && session_->connected()) {
      SendPublish();
      continue;
    }
    return;  // the next answer, repair or subscription schedules the next pass
  }
}

// Needs mu_ held. One entry is enough to hold back publishing for all, because a Publish cannot be
// limited to the other subscriptions. FinishRecovery and the room handler schedule the pump again
// when the reason may have gone.
bool SessionSubscriptions::HoldsBack() const {
  for (const auto& [id, entry] : entries_) {
    if (entry->recovery.has_value() || entry->subscription->backlogged()) return true;
  }
  return false;
}

// Called with mu_ held and returns with it held, but lets go of it around CallAsync, whose
// callback locks it. The request is counted in outstanding_ before that, so the callback's
// decrement always has its increment.
void SessionSubscriptions::SendPublish() {
  PublishRequest request;
  request.subscription_acknowledgements = std::exchange(pending_acks_, {});
  // A second copy of the acknowledgements travels with the answer, so that OnPublishResponse can
  // queue them again if the request fails.
  std::vector<SubscriptionAcknowledgement> acks = request.subscription_acknowledgements;
  // Remembers how many re-creations had happened at sending time. An answer sent out at count 2
  // and handled at count 3 speaks of subscriptions since replaced, and must not trigger another
  // round.
  const uint64_t recreations = recreations_;
  std::chrono::milliseconds timeout = PublishTimeout();
  ++outstanding_;
  mu_.Unlock();
  session_->CallAsync<PublishResponse>(
      std::move(request), timeout,
      [this, acks = std::move(acks), recreations](Result<PublishResponse> response) {
        MutexLock guard(&mu_);
        --outstanding_;
        inbox_.push_back(Answer{std::move(response), acks, recreations});
        SchedulePump();
      });
  mu_.Lock();
}

void SessionSubscriptions::OnPublishResponse(Answer answer) {
  Result<PublishResponse>& response = answer.response;
  if (!response.ok()) {
    const uint32_t code = StatusCodeOf(response.error());
    const bool connected = session_->connected();
    {
      MutexLock lock(&mu_);
      // The server may not have seen them: acknowledge them again.
      for (const SubscriptionAcknowledgement& ack : answer.acks) {
        if (entries_.count(ack.subscription_id) != 0) pending_acks_.push_back(ack);
      }
      if (code == kBadTooManyPublishRequests) {
        // The server takes fewer waiting requests than were sent: a limit of 3 becomes 2, but it
        // never drops below 1, or publishing would stop for good.
        max_outstanding_ = std::max(1, max_outstanding_ - 1);
        return;
      }
      // Subscriptions held here but gone from the server: make them again.
      // Not when nothing is held, nor for a request sent before the last
      // re-creation (the other outstanding requests answer the same at the
      // same time).
      if (code == kBadNoSubscription && !entries_.empty() && repair_ == Repair::kNone &&
          answer.recreations == recreations_ && connected) {
        repair_ = Repair::kRecreate;
        for (const auto& [id, entry] : entries_) {
          HandleError(
              id,
              ErrorWithCode(code, "subscription no longer held by the server; creating it again"));
        }
        return;
      }
    }
    // Expected: a timed-out wait for notifications, nothing to publish for,
    // a session the server dropped (the session repairs itself and restores
    // the publishing), shutdown.
    if (code == kBadTimeout || code == kBadNoSubscription || code == kBadSessionClosed ||
        code == kBadSessionIdInvalid || session_->closed()) {
      return;
    }
    // Any other failure (a lost connection among them) is told once, until
    // a Publish succeeds again or the session is restored; the other
    // requests that were out fail alike. Publishing pauses a moment so that
    // a failure that lasts does not turn into a stream of requests.
    {
      MutexLock lock(&mu_);
      if (std::exchange(publish_failure_reported_, true)) return;
      publish_paused_ = true;
    }
    HandleError(0, Error::Wrap("publish: ", response.error()));
    EventLoop& loop = session_->loop();
    loop.At(loop.clock()->Now() + kPublishRetry, [this] {
      MutexLock lock(&mu_);
      publish_paused_ = false;
      SchedulePump();
    });
    return;
  }
  {
    MutexLock lock(&mu_);
    publish_failure_reported_ = false;
  }
  // The shared pointer keeps the entry alive after mu_ is released.
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(response->subscription_id);
    if (it != entries_.end()) entry = it->second;
  }
  if (entry == nullptr) {
    HandleError(
        response->subscription_id,
        Error(StrCat("publish response for unknown subscription ", response->subscription_id)));
    return;
  }
  HandleMessage(entry,
                Received{response->subscription_id, std::move(response->notification_message),
                         std::move(response->available_sequence_numbers)});
}

void SessionSubscriptions::HandleMessage(const std::shared_ptr<Entry>& entry, Received received) {
  // An empty message is a keep-alive. It is not acknowledged, because its number belongs to a
  // message still to come. Messages with data are acknowledged even if they then have to wait
  // behind a recovery.
  if (!received.message.notification_data.empty()) {
    MutexLock lock(&mu_);
    pending_acks_.push_back({received.subscription_id, received.message.sequence_number});
  }
  if (entry->recovery.has_value()) {
    entry->recovery->behind.push_back(std::move(received));
    return;
  }
  Sequence(entry, std::move(received));
}

// Decides by number whether a message is next, old or beyond a gap. With last_sequence 5, message
// 6 is handed on, 4 is dropped, and 8 starts a recovery of 6 and 7 with 8 kept as `newer`. A
// keep-alive naming 6 is fine, one naming 8 starts the same recovery without a newer message.
// While last_sequence is 0 any number is accepted as the start.
void SessionSubscriptions::Sequence(const std::shared_ptr<Entry>& entry, Received received) {
  const uint32_t seq = received.message.sequence_number;
  const uint32_t last = entry->last_sequence;
  if (received.message.notification_data.empty()) {
    // A keep-alive names the sequence number the next message will have.
    if (last != 0 && After(NextSequence(last), seq)) {
      StartRecovery(entry, seq, received.available, std::nullopt);
    }
    return;
  }
  if (last != 0 && !After(last, seq)) return;  // republished before
  if (last != 0 && seq != NextSequence(last)) {
    // Taken out first, since the message that holds the list is itself moved into the same call.
    std::vector<uint32_t> available = std::move(received.available);
    StartRecovery(entry, seq, available, std::move(received));
    return;
  }
  HandOn(*entry, received.subscription_id, std::move(received.message));
}

// Asks for the messages after last_sequence and before `until`, both ends excluded; `until` 0
// means the end is unknown and up to kMaxRepublish numbers are tried. With last_sequence 5, until
// 9 and a server list of 8, 3, 6, it asks for 6 and 8; 3 is old, and 7 will count as lost.
void SessionSubscriptions::StartRecovery(const std::shared_ptr<Entry>& entry, uint32_t until,
                                         const std::vector<uint32_t>& available,
                                         std::optional<Received> newer, bool resync_after) {
  const uint32_t after = entry->last_sequence;
  // The numbers to ask for, nearest first: of those the server lists (when
  // it lists any) the ones in the gap, else the next ones.
  std::vector<uint32_t> ask;
  auto in_gap = [&](uint32_t n) { return After(after, n) && (until == 0 || After(n, until)); };
  if (until != 0 && !available.empty()) {
    for (uint32_t n : available) {
      if (!in_gap(n) || std::find(ask.begin(), ask.end(), n) != ask.end()) continue;
      auto at = std::find_if(ask.begin(), ask.end(),
                             [&](uint32_t m) { return Distance(after, n) < Distance(after, m); });
      ask.insert(at, n);
      // Drops the farthest number, so the messages nearest the gap's start are the ones kept.
      if (ask.size() > static_cast<size_t>(kMaxRepublish)) ask.pop_back();
    }
  } else {
    for (uint32_t n = NextSequence(after);
         ask.size() < static_cast<size_t>(kMaxRepublish) && in_gap(n); n = NextSequence(n)) {
      ask.push_back(n);
    }
  }
  Recovery recovery;
  {
    MutexLock lock(&mu_);
    recovery.id = ++last_recovery_id_;
  }
  recovery.after = after;
  recovery.until = until;
  recovery.waiting = static_cast<int>(ask.size());
  recovery.listed = until != 0 && !available.empty();
  recovery.newer = std::move(newer);
  recovery.resync_after = resync_after;
  const uint64_t recovery_id = recovery.id;
  // Must be in place before the requests go out or FinishRecovery is called: both OnRepublished
  // and FinishRecovery work on entry->recovery, and HoldsBack stops publishing because of it.
  entry->recovery = std::move(recovery);
  // None of the listed numbers lies in the gap, so no answer will come to finish the recovery; it
  // ends here with the gap reported as lost.
  if (ask.empty()) {
    FinishRecovery(entry);
    return;
  }
  const uint32_t id = entry->subscription->id();
  for (uint32_t n : ask) {
    RepublishRequest request;
    request.subscription_id = id;
    request.retransmit_sequence_number = n;
    session_->CallAsync<RepublishResponse>(
        std::move(request), kRequestTimeout,
        [this, entry, recovery_id, n](Result<RepublishResponse> response) {
          MutexLock lock(&mu_);
          republished_.push_back(Republished{entry, recovery_id, n, std::move(response)});
          SchedulePump();
        });
  }
}

// Collects the answers in whatever order they arrive; the last one ends the recovery, whether it
// succeeded or not. The id check drops answers whose recovery was discarded by Recreate or
// followed by another.
void SessionSubscriptions::OnRepublished(Republished answer) {
  const std::shared_ptr<Entry>& entry = answer.entry;
  if (!entry->recovery.has_value() || entry->recovery->id != answer.recovery_id) return;  // stale
  Recovery& recovery = *entry->recovery;
  --recovery.waiting;
  if (answer.response.ok()) {
    const uint32_t id = entry->subscription->id();
    {
      MutexLock lock(&mu_);
      pending_acks_.push_back({id, answer.sequence_number});
    }
    NotificationMessage& message = answer.response->notification_message;
    message.sequence_number = answer.sequence_number;  // the one asked for, whatever it says
    // Keyed by distance and not by number, so that the map stays in sending order across the
    // roll-over: after 4294967294, message 4294967295 has key 1 and message 1 has key 2.
    recovery.recovered[Distance(recovery.after, answer.sequence_number)] = std::move(message);
  } else if (!recovery.failure.has_value()) {
    // Only the first failure is kept, as the cause named in the loss report.
    recovery.failure = answer.response.error();
  }
  if (recovery.waiting == 0) FinishRecovery(entry);
}

// Hands on what came back, reports the rest as lost, then lets the waiting messages through in
// order. The recovery is moved out and reset first, because Sequence may start a new one on the
// same entry further down.
void SessionSubscriptions::FinishRecovery(const std::shared_ptr<Entry>& entry) {
  Recovery recovery = std::move(*entry->recovery);
  entry->recovery.reset();
  const uint32_t id = entry->subscription->id();
  uint32_t missing = 0;  // messages of the gap, recovered or not
  if (recovery.until != 0) {
    missing = Distance(recovery.after, recovery.until) - 1;
  } else if (!recovery.recovered.empty()) {
    // With an open end only holes before the last recovered message count. After 5, getting back 6
    // and 8 gives 3 missing and 1 lost, told as "6 to 8 lost (1 of 3)". If nothing came back,
    // nothing is reported, since there may have been nothing to fetch.
    missing = recovery.recovered.rbegin()->first;  // up to the last one that came back
  }
  for (auto& [distance, message] : recovery.recovered) {
    HandOn(*entry, id, std::move(message));
  }
  if (const uint32_t lost = missing - static_cast<uint32_t>(recovery.recovered.size()); lost > 0) {
    const uint32_t first = NextSequence(recovery.after);
    const uint32_t last =
        recovery.until != 0 ? PreviousSequence(recovery.until) : entry->last_sequence;
    const std::string what = missing == 1 ? StrCat("notification message ", first, " lost")
                                          : StrCat("notification messages ", first, " to ", last,
                                                   " lost (", lost, " of ", missing, ")");
    HandleError(id, recovery.failure.has_value()
                        ? Error::Wrap(StrCat(what, ": "), *recovery.failure)
                    : recovery.listed ? Error(StrCat(what, ": the server no longer holds them"))
                                      : Error(StrCat(what, ": at most ", kMaxRepublish,
                                                     " messages of a gap are asked for again")));
  }
  // Closes the gap even if messages were lost; otherwise the next message would find the same gap
  // and start the recovery over.
  if (recovery.until != 0) entry->last_sequence = PreviousSequence(recovery.until);
  if (recovery.resync_after) entry->subscription->Resync();
  if (recovery.newer.has_value()) {
    HandOn(*entry, recovery.newer->subscription_id, std::move(recovery.newer->message));
  }
  while (!recovery.behind.empty()) {
    Received next = std::move(recovery.behind.front());
    recovery.behind.pop_front();
    // A waiting message may reveal a further gap. The ones after it then queue behind the new
    // recovery, which keeps their order.
    if (entry->recovery.has_value()) {
      entry->recovery->behind.push_back(std::move(next));
    } else {
      Sequence(entry, std::move(next));
    }
  }
  MutexLock lock(&mu_);
  SchedulePump();  // publishing may go on
}

// Records the number before queueing the data, so the message counts as received even when Enqueue
// refuses a part and the remaining parts are skipped.
void SessionSubscriptions::HandOn(Entry& entry, uint32_t subscription_id,
                                  NotificationMessage message) {
  entry.last_sequence = message.sequence_number;
  for (ExtensionObject& data : message.notification_data) {
    if (!entry.subscription->Enqueue(Notification{subscription_id, std::move(data), std::nullopt}))
      return;
  }
}

// Runs from Pump without mu_, since it waits for the server. It works on a copy of the entries
// because Recreate removes and adds map elements on the way.
void SessionSubscriptions::CarryOver(Repair repair) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(&mu_);
    for (const auto& [id, entry] : entries_) entries.push_back(entry);
  }
  bool failed = false;
  for (const std::shared_ptr<Entry>& entry : entries) {
    const uint32_t id = entry->subscription->id();
    if (repair == Repair::kSameSession) {
      // The subscription lives on; fetch what was sent on the lost channel.
      if (entry->last_sequence != 0 && !entry->recovery.has_value()) {
        // What the server sent last is not known, so the end is left open. With last_sequence 0 no
        // message has arrived yet and there is no number to start from.
        StartRecovery(entry, 0, {}, std::nullopt, /*resync_after=*/true);
      }
      continue;
    }
    if (repair == Repair::kRecreate) {
      DeleteOnServer(id);  // in case the server still holds it after all
      if (Status made = Recreate(entry); !made.ok()) {
        HandleError(id, Error::Wrap("subscription not created again: ", made.error()));
        failed = true;
      }
      continue;
    }
    // One subscription per request, so that each can fall back to Recreate on its own.
    TransferSubscriptionsRequest transfer;
    transfer.subscription_ids = {id};
    transfer.send_initial_values = true;
    Result<TransferSubscriptionsResponse> moved =
        session_->Call<TransferSubscriptionsResponse>(std::move(transfer));
    if (moved.ok() && moved->results.size() == 1 && IsGood(moved->results[0].status_code.code)) {
      // What the server still holds after the last message received.
      const std::vector<uint32_t>& available = moved->results[0].available_sequence_numbers;
      std::optional<uint32_t> newest;
      for (uint32_t seq : available) {
        if (entry->last_sequence != 0 && !After(entry->last_sequence, seq)) continue;
        if (!newest || After(*newest, seq)) newest = seq;
      }
      if (newest && entry->last_sequence != 0 && !entry->recovery.has_value()) {
        // The end is one past the newest number held, so that number is fetched too: with
        // last_sequence 5 and 4, 6, 7 available, newest is 7, until is 8, and 6 and 7 are asked
        // for.
        StartRecovery(entry, NextSequence(*newest), available, std::nullopt,
                      /*resync_after=*/true);
      }
      continue;
    }
    // Not transferable (the server restarted, or cannot transfer): the same
    // subscription again, with the same items and client handles.
    if (Status made = Recreate(entry); !made.ok()) {
      HandleError(id,
                  Error::Wrap("subscription not carried over to the new session: ", made.error()));
      failed = true;
    }
  }
  // What changed while the connection was down may not all come as
  // notifications (a value that changed and changed back, a message the
  // server no longer holds): the callbacks are told to look, after the
  // messages being recovered.
  for (const std::shared_ptr<Entry>& entry : entries) {
    if (!entry->recovery.has_value() || !entry->recovery->resync_after) {
      entry->subscription->Resync();
    }
  }
  if (failed) {
    EventLoop& loop = session_->loop();
    {
      MutexLock lock(&mu_);
      publish_paused_ = true;
    }
    loop.At(loop.clock()->Now() + kCarryOverRetry, [this, repair] {
      MutexLock lock(&mu_);
      publish_paused_ = false;
      // A repair that has come up in the meantime is left in place.
      if (repair_ == Repair::kNone) repair_ = repair;
      SchedulePump();
    });
  }
}

// If CreateOnServer fails, the entry stays as it was under its old id, so a later attempt can
// still find it. Handles and callback are kept, so the user's Subscription object goes on working
// under the new id.
Status SessionSubscriptions::Recreate(const std::shared_ptr<Entry>& entry) {
  const uint32_t id = entry->subscription->id();
  FL_ASSIGN_OR_RETURN(Created created,
                      CreateOnServer(entry->parameters, entry->subscription->items()));
  MutexLock lock(&mu_);
  // The old id is erased before the new one is inserted, because a restarted server may hand out
  // the same id again; the other way round would remove the new entry. The old acknowledgements go
  // for the same reason: they could be taken for messages of the new subscription.
  entries_.erase(id);
  std::erase_if(pending_acks_,
                [id](const SubscriptionAcknowledgement& a) { return a.subscription_id == id; });
  // The new subscription counts its messages afresh, so the old number would make its first ones
  // look old or beyond a gap.
  entry->last_sequence = 0;
  entry->recovery.reset();  // answers for the old subscription are dropped
  entry->keep_alive_period = created.keep_alive_period;
  entry->subscription->Renumber(created.id, created.sampling_interval);
  entries_[created.id] = entry;
  ++recreations_;
  return OkStatus();
}

}  // namespace fl::opcua
