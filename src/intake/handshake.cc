#include "intake/handshake.h"

#include "common/strings.h"
#include "log/logger.h"
#include "opcua/client/node_io.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;
using namespace std::chrono_literals;

bool IsValid(const LogFeeding& f) {
  return !f.destination_name.empty() && !f.feeder_name.empty() && f.amount > 0;
}

}  // namespace

std::vector<std::string> ReadList(const config::LogFeedingNode& n) {
  std::vector<std::string> ids = {n.MaterialId, n.Amount, n.DestinationName, n.FeederName};
  if (!n.SourceName.empty()) ids.push_back(n.SourceName);
  if (!n.LiquidVolume.empty()) ids.push_back(n.LiquidVolume);
  return ids;
}

FeedingHandshake::FeedingHandshake(PlcSession& plc, config::LogFeedingNode nodes,
                                   feeding::FeedingHandler handler, Sleep sleep,
                                   AnswerObserver on_answer, TakingCheck taking)
    : plc_(plc),
      nodes_(std::move(nodes)),
      handler_(std::move(handler)),
      sleep_(std::move(sleep)),
      on_answer_(std::move(on_answer)),
      taking_(std::move(taking)) {}

void FeedingHandshake::Write(uint16_t status) {
  plc_.WriteValue(nodes_.RequestStatus, opcua::Variant(status));
}

void FeedingHandshake::Answer(uint16_t answer) {
  Write(answer);
  if (on_answer_) on_answer_(answer);
}

void FeedingHandshake::Fail() {
  Answer(kStatusFailed);
  sleep_(1000ms);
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

void FeedingHandshake::OnRequestStatus(const opcua::DataValue& value) {
  const uint16_t* status = value.value.get_if<uint16_t>();
  if (status == nullptr) {
    log::Log().Warn("Unexpected type for request status:" + value.value.TypeName());
    return;
  }
  log::Log().Debug(StrCat("OPC UA: Request status changed too: ", *status));
  if (*status != kStatusRequest) return;

  auto left_standing = [this] {
    if (!taking_ || taking_()) return false;
    log::Log().Info("Service is stopping: the announced feeding is left for the next start");
    return true;
  };
  if (left_standing()) return;
  sleep_(500ms);
  if (left_standing()) return;
  Write(kStatusTaken);
  Result<LogFeeding> feeding = ReadFeeding();
  if (!feeding.ok()) {
    log::Log().Info(feeding.error().message());
    Fail();
    return;
  }
  if (!IsValid(*feeding)) {
    log::Log().Warn("Invalid log feeding: " + ToText(*feeding));
    Fail();
    return;
  }
  sleep_(500ms);
  if (!handler_(*feeding).ok()) {
    Fail();
    return;
  }
  Answer(kStatusDelivered);
  sleep_(100ms);
  Write(kStatusIdle);
}

}  // namespace fl::intake
