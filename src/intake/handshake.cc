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

constexpr std::chrono::milliseconds kFirstRetryPause{500};
constexpr std::chrono::milliseconds kLongestRetryPause{5000};

bool IsValid(const LogFeeding& f) {
  return !f.destination_name.empty() && !f.feeder_name.empty() && f.amount > 0;
}

bool OnLinkFailure(const Error& error) { return opcua::IsLinkFailure(error); }

}  // namespace

std::vector<std::string> ReadList(const config::LogFeedingNode& n) {
  std::vector<std::string> ids = {n.MaterialId, n.Amount, n.DestinationName, n.FeederName};
  if (!n.SourceName.empty()) ids.push_back(n.SourceName);
  if (!n.LiquidVolume.empty()) ids.push_back(n.LiquidVolume);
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
      on_answer_(std::move(on_answer)) {}

template <typename T>
std::optional<Result<T>> FeedingHandshake::Retrying(const std::function<Result<T>()>& attempt,
                                                    const std::function<bool(const Error&)>& again,
                                                    bool pause_first) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (bool first = true;; first = false) {
    if (!first || pause_first) {
      if (!waits_.pause(pause)) return std::nullopt;
      pause = std::min(pause * 2, kLongestRetryPause);
    }
    Result<T> result = attempt();
    if (result.ok() || !again(result.error())) return result;
  }
}

Result<uint16_t> FeedingHandshake::ReadStatus() {
  FL_ASSIGN_OR_RETURN(std::vector<opcua::DataValue> values,
                      plc_.ReadValues({nodes_.RequestStatus}));
  const opcua::DataValue& value = values.front();
  if (!opcua::IsGood(value.status)) {
    return opcua::StatusError(value.status,
                              StrCat("request status: ", opcua::StatusCodeText(value.status)));
  }
  const uint16_t* status = value.value.get_if<uint16_t>();
  if (status == nullptr) {
    return Error::WithCode(
        opcua::kBadTypeMismatch,
        StrCat("request status: unexpected OPC UA type ", value.value.TypeName()));
  }
  return *status;
}

Result<LogFeeding> FeedingHandshake::ReadFeeding() {
  FL_ASSIGN_OR_RETURN(std::vector<opcua::DataValue> values, plc_.ReadValues(ReadList(nodes_)));
  LogFeeding f;
  FL_ASSIGN_OR_RETURN(f.material_id, opcua::ValueAt<int16_t>(values, 0, "MaterialId"));
  FL_ASSIGN_OR_RETURN(f.amount, opcua::ValueAt<int32_t>(values, 1, "Amount"));
  FL_ASSIGN_OR_RETURN(f.destination_name,
                      opcua::ValueAt<std::string>(values, 2, "DestinationName"));
  FL_ASSIGN_OR_RETURN(f.feeder_name, opcua::ValueAt<std::string>(values, 3, "FeederName"));
  int next = 4;
  if (!nodes_.SourceName.empty()) {
    FL_ASSIGN_OR_RETURN(f.source_name, opcua::ValueAt<std::string>(values, next++, "SourceName"));
  }
  if (!nodes_.LiquidVolume.empty()) {
    FL_ASSIGN_OR_RETURN(f.liquid_volume, opcua::ValueAt<int32_t>(values, next, "LiquidVolume"));
  }
  return f;
}

FeedingHandshake::Written FeedingHandshake::Write(uint16_t status, uint16_t over, bool look_first) {
  for (bool first = true;; first = false) {
    if (!first || look_first) {
      // Never over a status that moved on (a 10 the PLC set meanwhile is a
      // feeding), and never twice: after a link failure the write may have
      // been carried out although its answer was lost.
      std::optional<Result<uint16_t>> now = Retrying<uint16_t>(
          [this] { return ReadStatus(); }, OnLinkFailure, /*pause_first=*/!first);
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
    Result<uint32_t> written = plc_.WriteValue(nodes_.RequestStatus, opcua::Variant(status));
    if (written.ok()) return opcua::IsGood(*written) ? Written::kDone : Written::kRefused;
    if (!OnLinkFailure(written.error())) return Written::kRefused;
  }
}

FeedingHandshake::Written FeedingHandshake::Answer(uint16_t answer) {
  Written written = Write(answer, kStatusTaken, /*look_first=*/true);
  if ((written == Written::kDone || written == Written::kRefused) && on_answer_) {
    on_answer_(answer, written == Written::kRefused);
  }
  return written;
}

FeedingHandshake::Written FeedingHandshake::Fail() {
  Written written = Answer(kStatusFailed);
  waits_.sleep(1000ms);
  return written;
}

void FeedingHandshake::Forget() {
  if (!journal_used_) return;
  Status forgotten = journal_.Forget();
  if (!forgotten.ok()) {
    log::Log().Warn("Error forgetting the answered feeding: " + forgotten.message());
    return;
  }
  journal_used_ = false;
}

void FeedingHandshake::OnRequestStatus(const opcua::DataValue& value) {
  const uint16_t* status = value.value.get_if<uint16_t>();
  if (status == nullptr) {
    log::Log().Warn("Unexpected type for request status:" + value.value.TypeName());
    if (value.status != 0) {
      log::Log().Info(StrCat("The request status notification carries ",
                             opcua::StatusCodeText(value.status)));
    }
    return;
  }
  log::Log().Debug(StrCat("OPC UA: Request status changed too: ", *status));
  if (*status != kStatusRequest) return;
  if (!waits_.pause(500ms)) {
    log::Log().Info("Service is stopping: the announced feeding is left for the next start");
    return;
  }
  Look(Occasion::kChange);
}

void FeedingHandshake::OnResync() {
  Look(std::exchange(started_, true) ? Occasion::kRepair : Occasion::kStart);
}

void FeedingHandshake::Look(Occasion occasion) {
  // At the start a status that cannot be read is read again until it can:
  // nothing is written before the state of the PLC is known. A status of
  // another type is read, not missing: reading it again would only hold up
  // the notifications that follow.
  std::optional<Result<uint16_t>> read = Retrying<uint16_t>(
      [this] { return ReadStatus(); },
      [occasion](const Error& e) {
        return (occasion == Occasion::kStart && e.code() != opcua::kBadTypeMismatch) ||
               OnLinkFailure(e);
      });
  if (!read) return;  // stopping
  if (!read->ok()) {
    log::Log().Info(StrCat("Request status not read: ", read->error().message()));
    return;
  }
  const uint16_t status = **read;
  std::optional<TakenFeeding> kept;
  if (occasion == Occasion::kStart) {
    Result<std::optional<TakenFeeding>> found = journal_.Kept();
    if (!found.ok()) {
      log::Log().Warn("Error reading the kept feeding: " + found.error().message());
    } else {
      kept = *found;
    }
    journal_used_ = kept.has_value();
  }
  switch (status) {
    case kStatusRequest:
      if (occasion == Occasion::kStart) {
        log::Log().Info(
            "Request status is 10 at start: taking the feeding announced while the service was "
            "stopped");
      }
      // A 10 found by a look may have been set a moment ago: it gets the
      // same 500 ms as a notified one before the 20.
      if (occasion != Occasion::kChange && !waits_.pause(500ms)) {
        log::Log().Info("Service is stopping: the announced feeding is left for the next start");
        return;
      }
      if (stopping()) {
        log::Log().Info("Service is stopping: the announced feeding is left for the next start");
        return;
      }
      Take();
      return;
    case kStatusTaken:
      if (occasion == Occasion::kStart) {
        log::Log().Info(
            "Request status is 20 at start: finishing the feeding the previous run took");
      } else {
        log::Log().Info("Request status is 20: finishing the feeding taken before");
        if (journal_used_) {
          Result<std::optional<TakenFeeding>> found = journal_.Kept();
          if (found.ok()) kept = *found;
        }
      }
      Finish(kept);
      return;
    case kStatusDelivered:
    case kStatusFailed:
      if (occasion == Occasion::kStart) {
        Forget();
        (void)Write(kStatusIdle, status, /*look_first=*/false);  // just read
      }
      return;
    default:
      if (occasion == Occasion::kStart) Forget();
      return;
  }
}

void FeedingHandshake::Take() {
  // A feeding kept from an earlier handshake is stale now: a run that ended
  // after this 20 must not find it.
  Forget();
  Written taken = Write(kStatusTaken, kStatusRequest, /*look_first=*/false);  // just read
  if (taken == Written::kRefused) {
    // A feeding the PLC cannot be told was taken is not taken: it stays
    // announced, for a look once the PLC accepts the write.
    log::Log().Info("Request status 20 refused by the PLC: the announced feeding is not taken");
  }
  if (taken != Written::kDone) return;
  Finish(std::nullopt);
}

void FeedingHandshake::Finish(std::optional<TakenFeeding> kept) {
  TakenFeeding taken;
  if (kept) {
    log::Log().Info("Sending the kept feeding again as the same point: " + ToText(kept->feeding));
    taken = *kept;
  } else {
    std::optional<Result<LogFeeding>> read =
        Retrying<LogFeeding>([this] { return ReadFeeding(); }, OnLinkFailure);
    if (!read) return;  // stopping: the 20 stands for the next start
    if (!read->ok()) {
      log::Log().Info(read->error().message());
      if (uint32_t code = read->error().code(); code != 0) {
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
    Status saved = journal_.Keep(taken);
    if (saved.ok()) {
      journal_used_ = true;
    } else {
      log::Log().Warn("Error keeping the taken feeding: " + saved.message());
    }
  }
  waits_.sleep(500ms);
  // Unless the answer could not be written because the service is stopping
  // (the next start finishes the feeding), the feeding is over.
  if (!handler_(taken).ok()) {
    if (Fail() != Written::kStopped) Forget();
    return;
  }
  const Written answered = Answer(kStatusDelivered);
  if (answered == Written::kStopped) return;
  Forget();
  if (answered != Written::kDone) return;  // the PLC does not hold the 30
  waits_.sleep(100ms);
  (void)Write(kStatusIdle, kStatusDelivered, /*look_first=*/true);
}

}  // namespace fl::intake
