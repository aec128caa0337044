/*
 * Checks the configured PLC nodes with a single OPC UA read and turns the answer into report
 * lines. CheckPlcNodes walks a fixed table, settles rows with an empty or unparsable id on the
 * spot and queues the rest; JudgeNode then decides each queued node from its own result. Two
 * further reads about the request status are queued last, so the position of a result tells what
 * it belongs to. Lines are collected per row and appended at the end, which keeps the report in
 * table order although they are filled in two passes.
 */
#include "check/check_plc_nodes.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "opcua/client/value_text.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"

namespace fl::check {
namespace {

using opcua::BuiltinType;

// Attribute ids (OPC 10000-6 §A.1).
constexpr uint32_t kAttributeAccessLevel = 17;
constexpr uint32_t kAttributeUserAccessLevel = 18;
// AccessLevel bit CurrentWrite (OPC 10000-3 §8.57).
constexpr uint8_t kCurrentWrite = 0x02;

// The OPC UA names of the built-in types, by type id (OPC 10000-6 §5.1.2).
std::string TypeName(BuiltinType type) {
  // Indexed by the numeric type id, so the order of the 26 names must match BuiltinType: id 0 is a
  // variant without a value, id 5 gives "UInt16". The type passed in must lie in 0 to 25.
  static const char* const kNames[] = {
      "no value",      "Boolean",       "SByte",           "Byte",           "Int16",
      "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
      "Float",         "Double",        "String",          "DateTime",       "Guid",
      "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
      "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
      "DiagnosticInfo"};
  return kNames[static_cast<size_t>(type)];
}

// Names an array by its element type, such as "an array of Int32", so that a refused array does
// not read like the scalar that was wanted.
std::string TypeName(const opcua::Variant& value) {
  return value.is_array() ? StrCat("an array of ", TypeName(value.type())) : TypeName(value.type());
}

// `node_id` points into the caller's node map, so a row must not outlive it. `needed` also serves
// to recognise the request status, the one UInt16 row.
struct NodeToCheck {
  const char* field;
  const std::string* node_id;
  BuiltinType needed;
  bool optional;
};

// What a value of the request status means to the handshake.
std::string RequestStatusMeaning(uint16_t value) {
  // A number outside the five known ones is only described as such in the line; it does not fail
  // the check by itself.
  switch (value) {
    case 0:
      return "idle";
    case 10:
      return "a feeding is waiting to be taken";
    case 20:
      return "a feeding is being taken";
    case 30:
      return "the last feeding was delivered";
    case 40:
      return "the last feeding was not delivered";
    default:
      return "not a value of the handshake";
  }
}

// The byte of an AccessLevel / UserAccessLevel result, if it holds one.
std::optional<uint8_t> AccessByte(const opcua::DataValue& result) {
  // A bad status and a value of another type both give nullopt, which JudgeNode counts as not
  // writable.
  const uint8_t* level = result.value.get_if<uint8_t>();
  if (!opcua::IsGood(result.status) || level == nullptr) return std::nullopt;
  return *level;
}

std::string AccessText(std::optional<uint8_t> level) {
  if (!level.has_value()) return "unreadable";
  // Only the CurrentWrite bit counts: 0x03 & 0x02 is 2, hence "writable"; 0x01 & 0x02 is 0, hence
  // "read-only".
  return (*level & kCurrentWrite) != 0 ? "writable" : "read-only";
}

// The line of one node whose value read came back with `result`.
void JudgeNode(const NodeToCheck& node, const opcua::DataValue& result,
               const opcua::DataValue* access, const opcua::DataValue* user_access,
               CheckReport* report) {
  const std::string name = StrCat("node ", node.field);
  const std::string& id = *node.node_id;
  // Tested before the general status check, which would also catch this code but would advise
  // about read access instead of a wrong id.
  if (result.status == opcua::kBadNodeIdUnknown) {
    report->Fail(name, StrCat(id,
                              ": the PLC does not know this node id; compare it with the PLC "
                              "program and mend it in the node map"));
    return;
  }
  if (!opcua::IsGood(result.status)) {
    report->Fail(name, StrCat(id, ": the read was refused (", opcua::StatusCodeText(result.status),
                              "); give our user read access or mend the node id"));
    return;
  }
  const opcua::Variant& value = result.value;
  // The element type of an array can equal the needed type, so arrays are turned away explicitly.
  // Past this test the value is a scalar of the needed type.
  if (value.is_array() || value.type() != node.needed) {
    report->Fail(name, StrCat(id, ": holds ", TypeName(value), ", the handshake needs ",
                              TypeName(node.needed),
                              "; change the PLC variable's type or point the node map at "
                              "another node"));
    return;
  }
  std::string text = opcua::ValueText(value);
  if (node.needed == BuiltinType::kString) text = StrCat("\"", text, "\"");
  std::string detail = StrCat(id, ": ", TypeName(value), ", value ", text);
  // A null `access` marks a node that only has to be readable. The caller passes both access
  // results or neither, so `user_access` can be dereferenced below once this test is behind us.
  if (access == nullptr) {
    report->Pass(name, detail);
    return;
  }
  // The pointer from get_if is not null here: access results come only with the UInt16 row, and
  // the type test above has passed.
  detail += StrCat(" (", RequestStatusMeaning(*value.get_if<uint16_t>()), ")");
  std::optional<uint8_t> level = AccessByte(*access);
  std::optional<uint8_t> user_level = AccessByte(*user_access);
  detail +=
      StrCat("; AccessLevel ", AccessText(level), ", UserAccessLevel ", AccessText(user_level));
  // Both attributes must be readable and carry the write bit. AccessLevel 0x03 with
  // UserAccessLevel 0x01 fails: the node can be written, but not by our user.
  if (!level.has_value() || !user_level.has_value() || (*level & kCurrentWrite) == 0 ||
      (*user_level & kCurrentWrite) == 0) {
    report->Fail(name, StrCat(detail,
                              ": not writable by our user, so the handshake cannot answer "
                              "20, 30, 0 or 40; give the user write access to this node"));
    return;
  }
  report->Pass(name, StrCat(detail, ": writable by our user"));
}

}  // namespace

void CheckPlcNodes(opcua::OpcuaClient& plc, const config::LogFeedingNode& nodes,
                   CheckReport* report) {
  // The rows point at the strings in `nodes` instead of copying them; the table lives only as long
  // as this call.
  const NodeToCheck all[] = {
      {"RequestStatus", &nodes.request_status, BuiltinType::kUInt16, false},
      {"MaterialId", &nodes.material_id, BuiltinType::kInt16, false},
      {"Amount", &nodes.amount, BuiltinType::kInt32, false},
      {"DestinationName", &nodes.destination_name, BuiltinType::kString, false},
      {"FeederName", &nodes.feeder_name, BuiltinType::kString, false},
      {"SourceName", &nodes.source_name, BuiltinType::kString, true},
      {"LiquidVolume", &nodes.liquid_volume, BuiltinType::kInt32, true},
  };

  constexpr size_t kCount = std::size(all);
  CheckReport lines[kCount];  // one line per node, appended in the order above

  // One read: the Value of every node that parses, then the request status's
  // AccessLevel and UserAccessLevel.
  opcua::ReadRequest request;
  std::vector<size_t> read;  // indexes into `all`, in request order
  std::optional<opcua::NodeId> request_status;
  for (size_t n = 0; n < kCount; ++n) {
    const NodeToCheck& node = all[n];
    const std::string name = StrCat("node ", node.field);
    if (node.node_id->empty()) {
      if (node.optional) {
        lines[n].Pass(name, "not configured (not read)");
      } else {
        lines[n].Fail(name, "no node id in the node map; the handshake needs one");
      }
      continue;
    }
    Result<opcua::NodeId> id = opcua::NodeId::Parse(*node.node_id);
    if (!id.ok()) {
      lines[n].Fail(name, StrCat(*node.node_id, ": not a node id (", id.error().message(),
                                 "); mend it in the node map"));
      continue;
    }
    // The type singles out the request status because UInt16 occurs once in the table. A second
    // UInt16 row would overwrite this id and be given the wrong access results.
    if (node.needed == BuiltinType::kUInt16) request_status = *id;
    opcua::ReadValueId item;
    item.node_id = *id;
    request.nodes_to_read.push_back(std::move(item));
    read.push_back(n);
  }
  // With seven parsed ids the results 0 to 6 are values, 7 is the AccessLevel and 8 the
  // UserAccessLevel. If the request status id did not parse, neither attribute is asked for.
  if (request_status.has_value()) {
    for (uint32_t attribute : {kAttributeAccessLevel, kAttributeUserAccessLevel}) {
      opcua::ReadValueId item;
      item.node_id = *request_status;
      item.attribute_id = attribute;
      request.nodes_to_read.push_back(std::move(item));
    }
  }
  if (!read.empty()) {
    // Taken before the request is moved from, after which its list can no longer be relied on.
    const size_t expected = request.nodes_to_read.size();
    Result<opcua::ReadResponse> response = plc.Read(std::move(request));
    // A wrong number of results becomes an error, so that the indexing below stays in range and no
    // result is credited to another node.
    if (response.ok() && response->results.size() != expected) {
      response = Error(StrCat("the PLC answered ", response->results.size(), " results for ",
                              expected, " reads"));
    }
    // A failed call gives each queued node its own failing line; rows already settled by an empty
    // or unparsable id keep theirs.
    for (size_t i = 0; i < read.size(); ++i) {
      const NodeToCheck& node = all[read[i]];
      if (!response.ok()) {
        lines[read[i]].Fail(
            StrCat("node ", node.field),
            StrCat(*node.node_id, ": the read failed: ", response.error().message()));
        continue;
      }
      const std::vector<opcua::DataValue>& results = response->results;
      bool is_request_status = node.needed == BuiltinType::kUInt16;
      JudgeNode(node, results[i], is_request_status ? &results[read.size()] : nullptr,
                is_request_status ? &results[read.size() + 1] : nullptr, &lines[read[i]]);
    }
  }
  for (const CheckReport& line : lines) report->Append(line);
}

}  // namespace fl::check
