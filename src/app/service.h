// The running service: one object that owns every piece between the settings
// (loaded by main) and the exit, starts them in order and stops them, joining
// every thread it started.
//
// Start (Run), on the main thread: the resend requests (status_file.h:
// `backlog --resend` signals the buffer's holder) and the settings watch
// (made by main, handed in), both served by the main thread's wait below;
// the point buffer; SIGINT and SIGTERM subscribed; the delivery, whose
// backlog thread sends the points the buffer holds from now on, whether the
// PLC is there or not, and sleeps while none waits; then, in test mode, the
// test generator ("test-feedings") and READY=1;
// in PLC mode READY=1 at once (the status says that the service waits for
// the PLC), and the "plc-start" thread, which connects to the PLC (trying
// again until it answers or the service stops) and starts the PLC handshake,
// and then ends. The main thread then waits for a stop request, checks the
// watchdog's signs of life meanwhile (no thread of its own pings it),
// answers the resend requests and reads the settings watch's events.
//
// READY=1 comes once the service keeps its promises (the point buffer open,
// the delivery running), not once the PLC answers: a PLC that is away is no
// reason for the supervisor's start time-out to kill and restart the service
// again and again.
//
// Stop, in this order and not simply the reverse one:
//   1. the plc-start thread: told to give up (a connection attempt or a
//      subscription in progress is cut short), joined; it starts nothing
//      once told;
//   2. the feeding source: takes no new feeding; the one in progress ends
//      with its answer (30 with the point at the cloud or in the buffer, or
//      40). First, so that nothing hands the delivery a new point;
//   3. the delivery: its backlog thread ends after the batch in flight;
//   4. the OPC UA client: closed (keep-alive, publishing, callback and
//      channel threads joined; session closed). Only now, because the PLC
//      handshake runs on the client's callback thread; then the source goes;
//   5. the resend requests and the settings watch: no longer served;
//   6. the status file and the point buffer: removed and closed last, once
//      no thread that writes them is left.
//
// A stop comes from SIGINT or SIGTERM (the shutdown line, exit status 0), a
// change of the settings file (exit status 0, no line) or a fatal failure of a
// thread, such as a failed keep-alive read (its fatal line, exit status 1). A
// stop that waits longer than kStopPatience for the feeding in progress or the
// backlog's batch cuts the cloud requests short: the point of the feeding
// goes into the point buffer, the PLC still gets its 30, and the next start
// sends the point. One that waits kStopPlcPatience for the feeding (a PLC
// that answers slowly or not at all) cuts the PLC link short: the feeding
// stays at 20, kept, for the next start.
//
// Main thread only: construct, Run, destroy.
#ifndef FEEDING_LOGGER_APP_SERVICE_H_
#define FEEDING_LOGGER_APP_SERVICE_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/lifecycle.h"
#include "app/service_notifier.h"
#include "app/service_status.h"
#include "app/status_file.h"
#include "app/watchdog.h"
#include "common/mutex.h"
#include "common/named_thread.h"
#include "common/notification.h"
#include "config/node_map.h"
#include "config/settings_record.h"
#include "config/settings_watch.h"
#include "delivery/feeding_delivery.h"
#include "feeding/feeding_road.h"
#include "net/http_client.h"
#include "opcua/client/opcua_client.h"
#include "store/buffer_slot.h"
#include "store/feeding_journal.h"

namespace fl::app {

// How long a stop waits for the feeding in progress before it cuts the cloud
// requests short. After the cut, the point buffer's write takes
// milliseconds, and the answer to the PLC one or two requests.
inline constexpr std::chrono::seconds kStopPatience{10};
// How long it waits before it cuts the PLC link short too. A connection
// attempt in progress gives up within its connect timeout (10 s) and the
// session's close waits at most 3 s for CloseSession (nothing once the link
// was cut): whatever the PLC and the cloud do, the process is done within
// 25 s, before the unit's stop timeout (30 s). A feeding whose answer could
// not be written stays at 20, kept in the journal, for the next start.
inline constexpr std::chrono::seconds kStopPlcPatience{16};

class Service {
 public:
  // `nodes` is used in PLC mode only. `settings_watch` posts to `stops`.
  Service(config::Settings settings, config::LogFeedingNode nodes,
          std::unique_ptr<config::SettingsWatch> settings_watch, StopRequests& stops);
  // Whatever Run started is stopped by then.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts everything, waits for a stop request and stops in order. Returns
  // the exit status: 0 after a signal or a settings change, 1 after a fatal
  // failure (its line logged). Once.
  int Run();

 private:
  // The start order above; an error is the text of a fatal line.
  Status Start();
  // The plc-start thread: connects to the PLC and starts the handshake,
  // subscribing again after a pause while the PLC has no room for the
  // subscription; a failure that no retry mends posts a fatal stop request.
  void StartPlc();
  // Connects to the PLC. Leaves plc_ null when the start was given up.
  Status ConnectPlc();
  // Waits up to `pause`; false once the start is given up.
  bool WaitBeforeRetry(std::chrono::milliseconds pause);
  // Delivery handlers of the two sources.
  feeding::FeedingHandler PlcHandler();
  feeding::FeedingHandler TestHandler();
  // Answers request `request` of `feeding-logger backlog --resend`
  // (status_file.h) on the main thread.
  void PutBackSetAside(int64_t request);
  // Cuts the cloud requests short, once.
  void HurryCloud();
  // The stop order above.
  void Stop();

  const config::Settings settings_;
  const config::LogFeedingNode nodes_;
  StopRequests& stops_;
  std::unique_ptr<config::SettingsWatch> settings_watch_;
  std::unique_ptr<ServiceNotifier> notifier_;
  store::BufferSlot buffer_;
  StatusFile status_file_;
  ServiceStatus status_;
  // The signs of life: the feeding source (the PLC link: at work while it
  // connects, then the keep-alive read; or the test generator's rounds), the
  // delivery handler and the backlog thread while they work. The last two may
  // be at work at once: each has a pulse of its own, so that the end of one
  // never hides the other stuck.
  Pulse source_pulse_;
  Pulse delivery_pulse_;
  Pulse backlog_pulse_;
  // The feeding the PLC handshake has taken and not yet answered, in the
  // point buffer's store.
  store::BufferFeedingJournal journal_;
  // One client for each feeding's requests, one for the backlog, so that a
  // feeding never waits for a batch in flight.
  net::HttpClient cloud_;
  net::HttpClient backlog_cloud_;
  std::once_flag cloud_hurried_;
  std::unique_ptr<delivery::FeedingDelivery> delivery_;
  // Started first in Start, stopped before the buffer closes.
  std::unique_ptr<ResendRequests> resend_requests_;
  std::unique_ptr<Watchdog> watchdog_;
  // Set by the plc-start thread; read by Stop once the thread is joined.
  std::unique_ptr<opcua::OpcuaClient> plc_;
  std::unique_ptr<feeding::FeedingSource> source_;
  NamedThread plc_start_;
  Notification plc_start_given_up_;
  bool stopped_ = false;
};

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_SERVICE_H_
