// The running service: one object that owns every piece between the settings
// (loaded by main) and the exit, starts them in order and stops them, joining
// every task it started.
//
// Start (Run): the settings watch (made by main, handed in); the point
// buffer; SIGINT and SIGTERM subscribed; the OPC UA client (PLC mode; retries
// until connected or told to stop); the delivery; the feeding source (PLC
// handshake or test generator) and the start-up send of buffered points, on
// the delivery task; the watchdog pinger.
//
// Stop, in this order and not simply the reverse one:
//   1. the watchdog pinger: stopped, joined (a stop may take longer than a
//      watchdog period);
//   2. the feeding source: takes no new feeding; the one in progress ends
//      with its answer (30 with the point at the cloud or in the buffer, or
//      40). First, so that the delivery task below has nothing left to wait
//      for;
//   3. the delivery task: joined;
//   4. the OPC UA client: closed (keep-alive, publishing, callback and
//      channel tasks joined; session closed). Only now, because the PLC
//      handshake runs on the client's callback task; then the source goes;
//   5. the settings watch: stopped, joined;
//   6. the point buffer: closed last, once no task that writes it is left.
//
// A stop comes from SIGINT or SIGTERM (the shutdown line, exit status 0), a
// change of the settings file (exit status 0, no line) or a fatal failure of a
// task, such as a failed keep-alive read (its fatal line, exit status 1). A
// stop that waits longer than kStopPatience for the feeding in progress or the
// start-up send cuts the cloud requests short: the point of the feeding goes
// into the point buffer, the PLC still gets its 30, and the next start sends
// the point.
//
// Main task only: construct, Run, destroy.
#ifndef FEEDING_LOGGER_APP_SERVICE_H_
#define FEEDING_LOGGER_APP_SERVICE_H_

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/lifecycle.h"
#include "app/service_notifier.h"
#include "app/service_status.h"
#include "app/watchdog.h"
#include "config/node_map.h"
#include "config/settings_record.h"
#include "config/settings_watch.h"
#include "delivery/buffer_slot.h"
#include "delivery/feeding_delivery.h"
#include "delivery/feeding_journal.h"
#include "intake/feeding_source.h"
#include "net/http_client.h"
#include "opcua/client/opcua_client.h"

namespace fl::app {

// How long a stop waits for the feeding in progress before it cuts the cloud
// requests short. After the cut, the point buffer's write takes
// milliseconds; once stopping, the handshake tries nothing again, so its
// answer to the PLC is one request of at most the OPC UA request timeout
// (10.25 s), and the session's close waits at most 3 s for CloseSession:
// even a PLC that stops answering at the same time leaves the process done
// within 25 s, before the unit's stop timeout (30 s). A feeding whose answer
// could not be written stays at 20, kept in the journal, for the next start.
inline constexpr std::chrono::seconds kStopPatience{10};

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
  // Connects to the PLC (PLC mode). Leaves plc_ null when a stop came first.
  Status ConnectPlc();
  // Delivery handlers of the two sources.
  feeding::FeedingHandler PlcHandler();
  feeding::FeedingHandler TestHandler();
  // The delivery task's work: the source's start and the start-up send.
  void RunDeliveryTask();
  void StartUpSend();
  // Cuts the cloud requests short, once.
  void HurryCloud();
  // The stop order above.
  void Stop();

  const config::Settings settings_;
  const config::LogFeedingNode nodes_;
  StopRequests& stops_;
  std::unique_ptr<config::SettingsWatch> settings_watch_;
  std::unique_ptr<ServiceNotifier> notifier_;
  ServiceStatus status_;
  // The signs of life: the feeding source (the keep-alive read, or the test
  // generator's rounds), the delivery handler and the start-up send while
  // they work. The last two may be at work at once (PLC mode): each has a
  // pulse of its own, so that the end of one never hides the other stuck.
  Pulse source_pulse_;
  Pulse delivery_pulse_;
  Pulse start_up_send_pulse_;
  delivery::BufferSlot buffer_;
  // The feeding the PLC handshake has taken and not yet answered, in the
  // point buffer's store.
  delivery::BufferFeedingJournal journal_;
  net::HttpClient cloud_;
  std::once_flag cloud_hurried_;
  std::unique_ptr<opcua::OpcuaClient> plc_;
  std::unique_ptr<delivery::FeedingDelivery> delivery_;
  std::unique_ptr<intake::FeedingSource> source_;
  std::thread delivery_task_;
  std::promise<void> delivery_task_done_;
  std::unique_ptr<WatchdogPinger> watchdog_;
  bool stopped_ = false;
};

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_SERVICE_H_
