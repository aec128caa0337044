#include "intake/handshake.h"

#include <algorithm>

#include "common/strings.h"
#include "log/logger.h"
#include "opcua/client/node_io.h"
#include "opcua/encoding/status_code.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;
using feeding::TakenFeeding;
using namespace std::chrono_literals;

// Between two attempts at one request (a Backoff from the first).
constexpr std::chrono::milliseconds kFirstRetryPause{500};
constexpr std::chrono::milliseconds kLongestRetryPause{5000};
// Between the looks the handshake makes by itself.
constexpr std::chrono::milliseconds kFirstLookPause{500};
constexpr std::chrono::milliseconds kLongestLookPause{30000};
// On top of the server's sampling interval before a status counts as seen.
constexpr std::chrono::milliseconds kSettleMargin{500};

bool IsValid(const LogFeeding& f) {
  return !f.destination_name.empty() && !f.feeder_name.empty() && f.amount > 0;
}

// A request worth making again: the link failed, or the server's refusal
// may pass.
bool MayPass(const Error& error) {
  return opcua::IsLinkFailure(error) || opcua::IsPassingStatus(opcua::StatusCodeOf(error));
}

}  // namespace

std::vector<std::string> ReadList(const config::LogFeedingNode& n) {
  std::vector<std::string> ids = {n.material_id, n.amount, n.destination_name, n.feeder_name};
  if (!n.source_name.empty()) ids.push_back(n.source_name);
  if (!n.liquid_volume.empty()) ids.push_back(n.liquid_volume);
  return ids;
}

FeedingHandshake::FeedingHandshake(PlcAccess& plc, config::LogFeedingNode nodes,
                                   feeding::FeedingHandler handler,
                                   feeding::FeedingJournal& journal, HandshakeWaits waits,
                                   AnswerObserver on_answer)
    : plc_(plc),
      nodes_(std::move(nodes)),
      handler_(std::move(handler)),
      journal_(journal),
      waits_(std::move(waits)),
      on_answer_(std::move(on_answer)),
      look_pause_(kFirstLookPause, kLongestLookPause) {}

// ------------------------------------------------------------------- events

void FeedingHandshake::OnRequestStatus(const opcua::DataValue& value) {
  const uint16_t* status = value.value.get_if<uint16_t>();
  if (status == nullptr) {
    log::Log().Warn("Unexpected type for request status:" + value.value.TypeName());
    if (value.status != 0) {
      log::Log().Info(
          StrCat("The request status notification carries ", opcua::StatusCodeText(value.status)));
    }
    return;
  }
  log::Log().Debug(StrCat("OPC UA: Request status changed too: ", *status));
  if (*status != kStatusRequest) return;
  if (!waits_.pause(500ms)) {
    LeaveAnnounced();
    return;
  }
  Look(Occasion::kNotified);
}

void FeedingHandshake::OnResync() { Look(Occasion::kLook); }

void FeedingHandshake::OnLookDue() { Look(Occasion::kLook); }

// --------------------------------------------------------------- the looks

void FeedingHandshake::Look(Occasion occasion) {
  next_look_.reset();
  std::optional<Result<uint16_t>> read = Retrying<uint16_t>([this] { return ReadStatus(); });
  if (!read) return;  // stopping
  if (!read->ok()) {
    // A status of another type, a node the PLC does not know: nothing can
    // be decided, and nothing is written, until a look can read it.
    LookLater(StrCat("Request status not read: ", read->error().message()));
    return;
  }
  // The first look that reads the status acts as the start.
  const bool start = std::exchange(start_pending_, false);
  if (start) {
    Result<std::optional<TakenFeeding>> found = journal_.Kept();
    if (!found.ok()) {
      log::Log().Warn("Error reading the kept feeding: " + found.error().message());
    } else {
      kept_ = *found;
    }
    kept_delivered_ = false;
    kept_answered_ = false;
  }
  const uint16_t status = **read;
  switch (status) {
    case kStatusRequest:
      if (occasion == Occasion::kFollowUp) {
        // The PLC announced its next feeding at once: taken on a look of its
        // own, so that back-to-back feedings do not nest.
        next_look_ = waits_.now();
        return;
      }
      TakeAnnounced(occasion, start);
      return;
    case kStatusTaken:
      FinishTaken(occasion, start);
      return;
    case kStatusDelivered:
      ForgetKept();
      if (Write(kStatusIdle, kStatusDelivered, /*look_first=*/false) == Written::kDone) {
        Wrote(kStatusIdle);
      } else {
        LookLater();
      }
      return;
    case kStatusFailed:
      ForgetKept();
      if (!start) {
        Settle(status);
      } else if (Write(kStatusIdle, kStatusFailed, /*look_first=*/false) == Written::kDone) {
        Wrote(kStatusIdle);
      } else {
        LookLater();
      }
      return;
    default:
      DeliverLeftOver();
      Settle(status);
      return;
  }
}

void FeedingHandshake::TakeAnnounced(Occasion occasion, bool start) {
  if (start) {
    log::Log().Info(
        "Request status is 10 at start: taking the feeding announced while the service was "
        "stopped");
  }
  DeliverLeftOver();
  // A 10 found by a look may have been set a moment ago: it gets the same
  // 500 ms as a notified one before the 20.
  if ((occasion != Occasion::kNotified && !waits_.pause(500ms)) || stopping()) {
    LeaveAnnounced();
    return;
  }
  switch (Write(kStatusTaken, kStatusRequest, /*look_first=*/false)) {  // just read
    case Written::kDone:
      look_pause_.Reset();
      last_warning_.clear();
      Finish(std::nullopt);
      return;
    case Written::kRefused:
      // A feeding the PLC cannot be told was taken is not taken: it stays
      // announced, for a later look.
      LookLater("Request status 20 refused by the PLC: the announced feeding is not taken");
      return;
    case Written::kMovedOn:
      LookLater();
      return;
    case Written::kStopped:
      return;
  }
}

void FeedingHandshake::FinishTaken(Occasion occasion, bool start) {
  if (occasion == Occasion::kFollowUp) {
    // The answer just written did not stay: written again by a later look.
    LookLater();
    return;
  }
  if (kept_ && kept_delivered_) {
    AnswerDelivered();
    return;
  }
  if (start) {
    log::Log().Info("Request status is 20 at start: finishing the feeding the previous run took");
  } else {
    log::Log().Info("Request status is 20: finishing the feeding taken before");
  }
  Finish(kept_);
}

void FeedingHandshake::Finish(std::optional<TakenFeeding> kept) {
  TakenFeeding taken;
  if (kept) {
    log::Log().Info("Sending the kept feeding again as the same point: " + ToText(kept->feeding));
    taken = *kept;
  } else {
    std::optional<Result<LogFeeding>> read = Retrying<LogFeeding>([this] { return ReadFeeding(); });
    if (!read) return;  // stopping: the 20 stands for the next start
    if (!read->ok()) {
      log::Log().Info(read->error().message());
      if (uint32_t code = opcua::StatusCodeOf(read->error()); code != 0) {
        log::Log().Info(StrCat("The PLC answered the read with ", opcua::StatusCodeText(code)));
      }
      Fail();
      return;
    }
    if (!IsValid(**read)) {
      log::Log().Warn("Invalid log feeding: " + ToText(**read));
      Fail();
      return;
    }
    taken = TakenFeeding{**read, std::chrono::system_clock::now()};
    if (Status saved = journal_.Keep(taken); !saved.ok()) {
      log::Log().Warn("Error keeping the taken feeding: " + saved.message());
    }
    kept_ = taken;
    kept_delivered_ = false;
    kept_answered_ = false;
  }
  waits_.sleep(500ms);
  if (!handler_(taken).ok()) {
    Fail();
    return;
  }
  kept_delivered_ = true;
  AnswerDelivered();
}

void FeedingHandshake::AnswerDelivered() {
  const Written written = Answer(kStatusDelivered);
  if (written == Written::kDone) waits_.sleep(100ms);
  FollowAnswer(kStatusDelivered, written);  // the 0 follows once the 30 is held
}

void FeedingHandshake::Fail() {
  const Written written = Answer(kStatusFailed);
  if (written == Written::kDone) Wrote(kStatusFailed);
  waits_.sleep(1000ms);
  FollowAnswer(kStatusFailed, written);
}

void FeedingHandshake::FollowAnswer(uint16_t answer, Written written) {
  switch (written) {
    case Written::kDone:
      Look(Occasion::kFollowUp);  // held: the feeding is over
      return;
    case Written::kRefused:
      LookLater(StrCat("Request status ", answer,
                       " refused by the PLC: the feeding is kept and answered again later"));
      return;
    case Written::kMovedOn:
      LookLater();
      return;
    case Written::kStopped:
      return;
  }
}

void FeedingHandshake::LeaveAnnounced() {
  log::Log().Info("Service is stopping: the announced feeding is left for the next start");
}

void FeedingHandshake::DeliverLeftOver() {
  if (!kept_) return;
  if (!kept_delivered_ && !kept_answered_) {
    log::Log().Info("The PLC moved on from the kept feeding: sending it again as the same point: " +
                    ToText(kept_->feeding));
    if (!handler_(*kept_).ok()) {
      log::Log().Warn("The kept feeding could not be delivered again: " + ToText(kept_->feeding));
    }
  }
  ForgetKept();
}

void FeedingHandshake::ForgetKept() {
  if (!kept_) return;
  if (Status forgotten = journal_.Forget(); !forgotten.ok()) {
    log::Log().Warn("Error forgetting the answered feeding: " + forgotten.message());
  }
  kept_.reset();
  kept_delivered_ = false;
  kept_answered_ = false;
}

void FeedingHandshake::Wrote(uint16_t status) {
  settling_ = Settling{status, waits_.now()};
  next_look_ = waits_.now() + kFirstLookPause;
}

void FeedingHandshake::Settle(uint16_t status) {
  if (settling_ && settling_->status == status) {
    const Clock::time_point seen = settling_->since + sampling_interval_ + kSettleMargin;
    if (waits_.now() < seen) {
      next_look_ = seen;
      return;
    }
  }
  settling_.reset();
  look_pause_.Reset();
  last_warning_.clear();
}

void FeedingHandshake::LookLater(const std::string& warning) {
  if (!warning.empty()) {
    if (warning == last_warning_) {
      log::Log().Debug(warning);
    } else {
      log::Log().Warn(warning);
      last_warning_ = warning;
    }
  }
  next_look_ = waits_.now() + look_pause_.Next();
}

// ------------------------------------------------------------------ writes

FeedingHandshake::Written FeedingHandshake::Write(uint16_t status, uint16_t over, bool look_first) {
  Backoff pause = RetryPause();  // one growing pause for the reads and writes made again
  for (bool first = true;; first = false) {
    if (!first || look_first) {
      // Never over a status that moved on (a 10 the PLC set meanwhile is a
      // feeding), and never twice: after a link failure the write may have
      // been carried out although its answer was lost.
      std::optional<Result<uint16_t>> now =
          Retrying<uint16_t>([this] { return ReadStatus(); }, &pause, /*pause_first=*/!first);
      if (!now) return Written::kStopped;
      if (!now->ok()) {
        log::Log().Info(
            StrCat("Request status ", status, " not written: ", now->error().message()));
        return Written::kMovedOn;
      }
      if (**now == status) return Written::kDone;
      if (**now != over) {
        log::Log().Info(StrCat("Request status ", status, " not written: the PLC has set ", **now));
        return Written::kMovedOn;
      }
    }
    Result<uint32_t> written = plc_.WriteValue(nodes_.request_status, opcua::Variant(status));
    if (written.ok() && opcua::IsGood(*written)) return Written::kDone;
    const bool again = written.ok() ? opcua::IsPassingStatus(*written) : MayPass(written.error());
    if (!again) return Written::kRefused;
  }
}

FeedingHandshake::Written FeedingHandshake::Answer(uint16_t answer) {
  Written written = Write(answer, kStatusTaken, /*look_first=*/true);
  if (written == Written::kDone) kept_answered_ = true;
  if ((written == Written::kDone || written == Written::kRefused) && on_answer_) {
    on_answer_(answer, written == Written::kRefused);
  }
  return written;
}

// ------------------------------------------------------------------- reads

Backoff FeedingHandshake::RetryPause() { return Backoff(kFirstRetryPause, kLongestRetryPause); }

template <typename T>
std::optional<Result<T>> FeedingHandshake::Retrying(const std::function<Result<T>()>& attempt,
                                                    Backoff* pause, bool pause_first) {
  Backoff own = RetryPause();
  if (pause == nullptr) pause = &own;
  for (bool first = true;; first = false) {
    if (!first || pause_first) {
      if (!waits_.pause(pause->Next())) return std::nullopt;
    }
    Result<T> result = attempt();
    if (result.ok() || !MayPass(result.error())) return result;
  }
}

Result<uint16_t> FeedingHandshake::ReadStatus() {
  FL_ASSIGN_OR_RETURN(std::vector<opcua::DataValue> values,
                      plc_.ReadValues({nodes_.request_status}));
  const opcua::DataValue& value = values.front();
  if (!opcua::IsGood(value.status)) {
    return opcua::StatusError(value.status,
                              StrCat("request status: ", opcua::StatusCodeText(value.status)));
  }
  const uint16_t* status = value.value.get_if<uint16_t>();
  if (status == nullptr) {
    return opcua::ErrorWithCode(
        opcua::kBadTypeMismatch,
        StrCat("request status: unexpected OPC UA type ", value.value.TypeName()));
  }
  return *status;
}

Result<LogFeeding> FeedingHandshake::ReadFeeding() {
  const std::vector<std::string> ids = ReadList(nodes_);
  FL_ASSIGN_OR_RETURN(std::vector<opcua::DataValue> values, plc_.ReadValues(ids));
  // A value the server does not have yet is read again, not taken as
  // missing.
  for (size_t i = 0; i < values.size() && i < ids.size(); ++i) {
    const uint32_t code = values[i].status;
    if (opcua::IsBad(code) && opcua::IsPassingStatus(code)) {
      return opcua::StatusError(code, StrCat(ids[i], ": ", opcua::StatusCodeText(code)));
    }
  }
  LogFeeding f;
  FL_ASSIGN_OR_RETURN(f.material_id, opcua::ValueAt<int16_t>(values, 0, "MaterialId"));
  FL_ASSIGN_OR_RETURN(f.amount, opcua::ValueAt<int32_t>(values, 1, "Amount"));
  FL_ASSIGN_OR_RETURN(f.destination_name,
                      opcua::ValueAt<std::string>(values, 2, "DestinationName"));
  FL_ASSIGN_OR_RETURN(f.feeder_name, opcua::ValueAt<std::string>(values, 3, "FeederName"));
  int next = 4;
  if (!nodes_.source_name.empty()) {
    FL_ASSIGN_OR_RETURN(f.source_name, opcua::ValueAt<std::string>(values, next++, "SourceName"));
  }
  if (!nodes_.liquid_volume.empty()) {
    FL_ASSIGN_OR_RETURN(f.liquid_volume, opcua::ValueAt<int32_t>(values, next, "LiquidVolume"));
  }
  return f;
}

}  // namespace fl::intake
