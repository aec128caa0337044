#include "app/service.h"

#include <cstdio>

#include "common/lock_holder.h"
#include "common/strings.h"
#include "intake/handshake.h"
#include "intake/plc_options.h"
#include "intake/plc_source.h"
#include "intake/test_feeding.h"
#include "log/logger.h"
#include "opcua/client/node_io.h"

namespace fl::app {
namespace {

using PlcLink = ServiceStatus::PlcLink;

// Between attempts to subscribe to the request status while the PLC cannot
// take the subscription.
constexpr std::chrono::milliseconds kSubscribeRetry{5000};
constexpr std::chrono::milliseconds kLongestSubscribeRetry{10000};

delivery::DeliveryOptions DeliveryOptionsFrom(const config::Settings& settings) {
  delivery::DeliveryOptions options;
  options.cloud = {settings.tarvo_api_connection_string, settings.tarvo_client_id,
                   settings.tarvo_api_token};
  options.locale = settings.locale;
  options.sync_substrate_list = settings.sync_substratelist;
  return options;
}

// The notifier for $NOTIFY_SOCKET; a disabled one when the variable is unset
// or unusable (logged: the service runs on without notifications).
std::unique_ptr<ServiceNotifier> NotifierFromEnvironment() {
  // Run, Start and the status callback use the notifier with no null test, so a failure here must
  // still give them an object.
  Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::FromEnvironment();
  if (notifier.ok()) return std::move(notifier).value();
  log::Log().Error("Service manager notifications are off: " + notifier.error().message());
  return ServiceNotifier::Open("").value();
}

// The watchdog, when the unit asks for pings: every timeout / 4 while every
// pulse is alive. Null without a watchdog.
std::unique_ptr<Watchdog> MakeWatchdog(const ServiceNotifier* notifier,
                                       std::vector<const Pulse*> pulses) {
  Result<std::optional<std::chrono::microseconds>> timeout = WatchdogTimeoutFromEnvironment();
  if (!timeout.ok()) {
    log::Log().Error("Service watchdog is off: " + timeout.error().message());
    return nullptr;
  }
  if (!timeout->has_value()) return nullptr;
  // The watchdog keeps plain pointers to the notifier and the pulses. Service declares those
  // members before watchdog_, so they are destroyed after it.
  return std::make_unique<Watchdog>(
      notifier, **timeout, std::move(pulses),
      [](const std::string& fault) { log::Log().Warn("Service watchdog not notified: " + fault); },
      [] { log::Log().Info("Service watchdog notified again"); });
}

// Opens the point buffer at start. A damaged store, or one another process
// holds, is a fatal error with a way out; any other failure (a full disk, say)
// leaves the service running without it until the delivery handler can open
// it.
Status OpenPointBuffer(store::BufferSlot& buffer) {
  Status opened = buffer.Open();
  if (opened.ok()) return OkStatus();
  if (Result<std::optional<pid_t>> holder = FileLockHolder(buffer.dir() + "/LOCK");
      holder.ok() && holder->has_value()) {
    return FatalLineError(StrCat("Point buffer ", buffer.dir(), " is in use by another process",
                                 **holder > 0 ? StrCat(" (pid ", **holder, ")") : std::string(),
                                 ": only one service may use it; stop that one first"));
  }
  if (opened.error().IsCorruption()) {
    return FatalLineError(StrCat("Point buffer ", buffer.dir(), " is damaged (", opened.message(),
                                 "); stop the service, move the directory ", buffer.dir(),
                                 " away and start again (the points it holds are then not sent)"));
  }
  log::Log().Error(StrCat("Point buffer ", buffer.dir(), " could not be opened (", opened.message(),
                          "); feedings are sent without it until it can be opened"));
  return OkStatus();
}

// The fatal line of a stop: logged (and reported) like any fatal entry, but
// the process ends only after the stop, with exit status 1.
void LogFatalLine(const std::string& message) {
  log::Log().Write(log::Entry{std::chrono::system_clock::now(), log::Level::kFatal, message, {}});
}

}  // namespace

Service::Service(config::Settings settings, config::LogFeedingNode nodes,
                 std::unique_ptr<config::SettingsWatch> settings_watch, StopRequests& stops)
    : settings_(std::move(settings)),
      nodes_(std::move(nodes)),
      stops_(stops),
      settings_watch_(std::move(settings_watch)),
      notifier_(NotifierFromEnvironment()),
      buffer_(store::StoragePath()),
      status_file_(buffer_.dir()),
      status_(settings_.test_mode ? PlcLink::kTestMode : PlcLink::kConnecting,
              [this](const StatusSnapshot& snapshot) {
                (void)notifier_->SetStatus(snapshot.line);
                if (buffer_.buffer() != nullptr) status_file_.Write(snapshot);
              }),
      source_pulse_(settings_.test_mode ? "test feedings" : "PLC keep-alive",
                    settings_.test_mode ? kTestFeedingMaxQuiet : kKeepAliveMaxQuiet, kNoLimit),
      delivery_pulse_("delivery", kNoLimit, kDeliveryMaxBusy),
      backlog_pulse_("backlog send", kNoLimit, kDeliveryMaxBusy),
      journal_(&buffer_),
      cloud_(net::HttpClientOptions{.total_timeout = delivery::kUploadTimeout}),
      backlog_cloud_(net::HttpClientOptions{.total_timeout = delivery::kUploadTimeout}) {}

// Covers a service that was never run; after Run, stopped_ makes this call do nothing.
Service::~Service() { Stop(); }

int Service::Run() {
  Status started = Start();
  // A failed start never waits: its error becomes a fatal request and takes the same way out as a
  // failure later on.
  StopRequest request = started.ok() ? WaitForStop(stops_, watchdog_.get())
                                     : StopRequest{StopCause::kFatal, started.message()};
  if (std::string signal = SignalName(request.cause); !signal.empty()) {
    std::string line = ShutdownLine(std::chrono::system_clock::now(),
                                    "Recieved terminate, graceful shutdown " + signal);
    std::fputs(line.c_str(), stdout);
    // Flushed now, so that the line shows before a stop that can take many seconds.
    std::fflush(stdout);
  }
  if (request.cause == StopCause::kFatal) LogFatalLine(request.message);
  (void)notifier_->Stopping();
  Stop();
  return request.cause == StopCause::kFatal ? 1 : 0;
}

Status Service::Start() {
  delivery::DeliveryOptions delivery_options = DeliveryOptionsFrom(settings_);
  FL_ASSIGN_OR_RETURN(delivery_options.backoff,
                      delivery::BackoffFromTimeScale(settings_.backlog_time_scale));
  // Before the buffer opens: `backlog --resend` signals the buffer's holder.
  Result<std::unique_ptr<ResendRequests>> resend = ResendRequests::Start();
  if (resend.ok()) {
    resend_requests_ = std::move(resend).value();
    // Served by the main thread while it waits for a stop request.
    stops_.Watch(resend_requests_->fd(), [this] {
      for (int64_t request : resend_requests_->Take()) PutBackSetAside(request);
      return true;
    });
  } else {
    log::Log().Error("Requests to put set-aside points back are off: " + resend.error().message());
  }
  // A change of the settings file posts its stop request from the main
  // thread's wait, like the resend requests.
  if (settings_watch_ != nullptr) {
    stops_.Watch(settings_watch_->fd(), [this] { return settings_watch_->ReadEvents(); });
  }
  FL_RETURN_IF_ERROR(OpenPointBuffer(buffer_));
  stops_.SubscribeSignals();

  delivery::DeliveryEvents events;
  events.on_upload = [this](SystemTime at) { status_.RecordUpload(at); };
  events.on_backlog = [this](const delivery::BacklogFigures& backlog) {
    status_.SetBacklog(backlog);
  };
  events.on_backlog_try_begin = [this] { backlog_pulse_.BeginWork(); };
  events.on_backlog_try_end = [this] { backlog_pulse_.EndWork(); };
  delivery_ = std::make_unique<delivery::FeedingDelivery>(
      std::move(delivery_options), &cloud_, &backlog_cloud_, &buffer_, std::move(events));
  delivery_->Start();
  watchdog_ = MakeWatchdog(notifier_.get(), {&source_pulse_, &delivery_pulse_, &backlog_pulse_});

  if (settings_.test_mode) {
    source_ = std::make_unique<intake::TestFeedingSource>(TestHandler());
    log::Log().Info("Starting log feeding watcher...");
    FL_RETURN_IF_ERROR(source_->Start());
    (void)notifier_->Ready();
    return OkStatus();
  }
  (void)notifier_->Ready();
  source_pulse_.BeginWork();  // connecting: no keep-alive read yet
  plc_start_.Start("plc-start", [this] { StartPlc(); });
  return OkStatus();
}

void Service::StartPlc() {
  Status connected = ConnectPlc();
  if (!connected.ok()) {
    stops_.Post(StopCause::kFatal, connected.message());
    return;
  }
  if (plc_ == nullptr) return;  // given up: the service is stopping
  const std::stop_token stop = plc_start_given_up_.token();
  // A stop cuts a subscription in progress short.
  std::stop_callback cut_short(stop, [this] { plc_->Abort(); });
  if (stop.stop_requested()) return;
  source_ = std::make_unique<intake::PlcFeedingSource>(
      *plc_, nodes_, PlcHandler(), journal_, [this](uint16_t answer, bool refused) {
        status_.RecordFeeding(std::chrono::system_clock::now(), answer == intake::kStatusDelivered,
                              refused);
      });
  log::Log().Info("Starting log feeding watcher...");
  std::chrono::milliseconds pause = kSubscribeRetry;
  while (true) {
    Status started = source_->Start();
    if (started.ok() || stop.stop_requested()) return;
    // A PLC with room for few subscriptions may still hold those of a run
    // that was killed, until their lifetime runs out.
    const Error& error = started.error();
    if (!opcua::IsLinkFailure(error) && !opcua::IsPassingStatus(opcua::StatusCodeOf(error))) {
      stops_.Post(StopCause::kFatal, started.message());
      return;
    }
    log::Log().Warn(StrCat("Subscribing to the request status failed, trying again in ",
                           pause.count() / 1000, " s: ", started.message()));
    if (!WaitBeforeRetry(pause)) return;
    pause = std::min(pause * 2, kLongestSubscribeRetry);
  }
}

bool Service::WaitBeforeRetry(std::chrono::milliseconds pause) {
  return !plc_start_given_up_.WaitForNotificationWithTimeout(pause);
}

Status Service::ConnectPlc() {
  FL_ASSIGN_OR_RETURN(opcua::OpcuaClientOptions options, intake::PlcClientOptions(settings_));
  options.stop = plc_start_given_up_.token();
  // A lost PLC stops the service; the supervisor starts a new process, which
  // waits for the PLC with its delivery running.
  options.on_keep_alive_failure = [this](const Error& error) {
    stops_.Post(StopCause::kFatal, error.message());
  };
  options.on_keep_alive_success = [this] {
    source_pulse_.Beat();
    status_.SetPlcLink(PlcLink::kConnected);
  };
  options.on_connection_lost = [this](const Error&) { status_.SetPlcLink(PlcLink::kReconnecting); };
  // Another certificate at the PLC's address: no session, and the service
  // stops so that a person decides (check --trust).
  options.on_untrusted_server = [this](const Error& refusal) {
    status_.RefusePlc(refusal.message());
    stops_.Post(StopCause::kFatal, refusal.message());
  };
  Result<std::unique_ptr<opcua::OpcuaClient>> connected = opcua::NewOpcuaClient(std::move(options));
  if (!connected.ok()) {
    if (connected.error().IsCancelled()) return OkStatus();
    return connected.error();
  }
  plc_ = std::move(connected).value();
  source_pulse_.EndWork();
  status_.SetPlcLink(PlcLink::kConnected);
  return OkStatus();
}

// Wraps each delivery in delivery_pulse_, so a call that hangs shows as work that does not end.
// The handler holds `this`; Stop stops the source before the delivery.
feeding::FeedingHandler Service::PlcHandler() {
  return [this](const feeding::TakenFeeding& f) {
    delivery_pulse_.BeginWork();
    Status handled = delivery_->Handle(f);
    delivery_pulse_.EndWork();
    return handled;
  };
}

feeding::FeedingHandler Service::TestHandler() {
  // Adds to the PLC handler what the PLC side does elsewhere: the Beat that keep-alive reads give
  // there, and the status entry that the PLC source's answer callback makes.
  return [this, handle = PlcHandler()](const feeding::TakenFeeding& f) {
    source_pulse_.Beat();
    Status handled = handle(f);
    status_.RecordFeeding(std::chrono::system_clock::now(), handled.ok());
    return handled;
  };
}

void Service::PutBackSetAside(int64_t request) {
  log::Log().Info(StrCat("Asked to put the set-aside points back (request ", request, ")"));
  Result<store::PutBack> put = buffer_.PutBackSetAside();
  ResendAnswer answer{.request = request};
  if (put.ok()) {
    answer.put_back = put->points;
    answer.left_aside = put->undecodable;
  } else {
    answer.error = put.error().message();
    log::Log().Info("Set-aside points not put back: " + answer.error);
  }
  status_.RecordResend(answer);
}

void Service::HurryCloud() {
  // Stop passes this to both the source and the delivery, and each may call it; the flag keeps it
  // to one log line and one cancellation. Both clients are cancelled whichever of the two ran out
  // of patience.
  std::call_once(cloud_hurried_, [this] {
    log::Log().Info(
        "Stopping: cloud requests cut short; a point not sent waits in the point buffer");
    cloud_.Cancel();
    backlog_cloud_.Cancel();
  });
}

void Service::Stop() {
  if (stopped_) return;
  stopped_ = true;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + kStopPatience;
  plc_start_given_up_.Notify();
  plc_start_.Join();
  if (source_ != nullptr) {
    auto since_began = [began](std::chrono::seconds after) {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                          began + after - std::chrono::steady_clock::now()),
                      std::chrono::milliseconds(0));
    };
    source_->Stop(feeding::StopHurry{
        .cloud_after = since_began(kStopPatience),
        .cut_cloud = [this] { HurryCloud(); },
        .plc_after = since_began(kStopPlcPatience),
        .cut_plc =
            [this] {
              log::Log().Info(
                  "Stopping: the PLC link cut short; a feeding not answered is finished at the "
                  "next start");
              if (plc_ != nullptr) plc_->Abort();
            },
    });
  }
  if (delivery_ != nullptr) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    delivery_->Stop(std::max(left, std::chrono::milliseconds(0)), [this] { HurryCloud(); });
  }
  // Closing the client joins the subscription's callback thread, which runs
  // the PLC source's handshake: only then may the source go.
  if (plc_ != nullptr) plc_->Close();
  source_.reset();
  if (resend_requests_ != nullptr) {
    stops_.Unwatch(resend_requests_->fd());
    resend_requests_->Stop();
  }
  if (settings_watch_ != nullptr) {
    stops_.Unwatch(settings_watch_->fd());
    settings_watch_->Stop();
  }
  if (buffer_.buffer() != nullptr) status_file_.Remove();
  buffer_.Close();
}

}  // namespace fl::app
