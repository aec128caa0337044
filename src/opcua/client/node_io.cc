#include "opcua/client/node_io.h"

#include "opcua/client/value_text.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Result<std::vector<DataValue>> ReadNodeValues(AttributeServices& client,
                                              const std::vector<std::string>& node_ids) {
  ReadRequest request;
  request.max_age = 0;
  request.timestamps_to_return = TimestampsToReturn::kBoth;
  for (const std::string& text : node_ids) {
    FL_ASSIGN_OR_RETURN(NodeId node, NodeId::Parse(text));
    ReadValueId item;
    item.node_id = std::move(node);
    item.attribute_id = kAttributeValue;
    request.nodes_to_read.push_back(std::move(item));
  }
  FL_ASSIGN_OR_RETURN(ReadResponse response, client.Read(std::move(request)));
  if (response.results.empty() || response.results.size() != node_ids.size()) {
    return ErrorWithCode(kBadUnknownResponse, StrCat("read returned ", response.results.size(),
                                                     " results for ", node_ids.size(), " nodes"));
  }
  uint32_t first = response.results.front().status;
  if (!IsGood(first)) return StatusError(first);
  return std::move(response.results);
}

Result<uint32_t> WriteNodeValue(AttributeServices& client, const std::string& node_id,
                                const Variant& value, const ClientLog& log) {
  Result<NodeId> node = NodeId::Parse(node_id);
  if (!node.ok()) return node.error();
  WriteRequest request;
  WriteValue item;
  item.node_id = *node;
  item.attribute_id = kAttributeValue;
  item.value.value = value;
  request.nodes_to_write.push_back(std::move(item));

  log.Debug(StrCat("Writing Node: ", node->ToString(), ", Value: ", ValueText(value)));
  Result<WriteResponse> response = client.Write(std::move(request));
  Status failure = response.status();
  if (failure.ok() && response->results.empty()) {
    failure = ErrorWithCode(kBadUnknownResponse, "write returned no result");
  }
  if (!failure.ok()) {
    log.Warn(StrCat("Write OPCUA Value failed: ", failure.message()));
    return failure.error();
  }
  uint32_t status = response->results.front().code;
  if (!IsGood(status)) {
    log.Warn(StrCat("Write OPCUA Value failed with status: ", StatusCodeText(status)));
  }
  return status;
}

bool IsLinkFailure(const Error& error) { return error.IsUnavailable(); }

bool IsPassingStatus(uint32_t code) {
  if (!IsGood(code) && !IsBad(code)) return true;  // Uncertain
  switch (code & 0xFFFF0000u) {
    case kBadWaitingForInitialData:
    case kBadNoCommunication:
    case kBadOutOfService:
    case kBadResourceUnavailable:
    case kBadOutOfMemory:
    case kBadTooManyOperations:
    case kBadTooManySessions:
    case kBadTooManySubscriptions:
    case kBadTooManyMonitoredItems:
    case kBadServerHalted:
      return true;
    default:
      return IsBad(code) && StatusCodeKind(code & 0xFFFF0000u) == ErrorKind::kUnavailable;
  }
}

}  // namespace fl::opcua
