#include "opcua/client/endpoints.h"

#include <algorithm>
#include <memory>

#include "common/strings.h"
#include "opcua/secure/secure_channel.h"

namespace fl::opcua {

Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& endpoint_url,
                                                      std::chrono::milliseconds timeout) {
  ChannelOptions options;
  options.endpoint_url = endpoint_url;
  options.connect_timeout = timeout;
  FL_ASSIGN_OR_RETURN(std::unique_ptr<SecureChannel> channel, SecureChannel::Open(options));
  GetEndpointsRequest request;
  request.request_header = NewRequestHeader(NodeId(), 1, timeout);
  request.endpoint_url = endpoint_url;
  Result<GetEndpointsResponse> response = CallOn<GetEndpointsResponse>(*channel, request, timeout);
  channel->Close();
  if (!response.ok()) return response.error();
  return std::move(response->endpoints);
}

std::optional<EndpointDescription> SelectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                  std::string_view security_policy_uri,
                                                  MessageSecurityMode mode) {
  std::vector<const EndpointDescription*> sorted;
  for (const EndpointDescription& e : endpoints) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->security_level > b->security_level;
  });
  for (const EndpointDescription* e : sorted) {
    if (e->security_policy_uri == security_policy_uri && e->security_mode == mode) return *e;
  }
  return std::nullopt;
}

namespace {

std::string_view ModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::kNone:
      return "None";
    case MessageSecurityMode::kSign:
      return "Sign";
    case MessageSecurityMode::kSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

}  // namespace

std::string PolicyAndModeText(const EndpointDescription& endpoint) {
  const std::string& uri = endpoint.security_policy_uri;
  return StrCat(uri.substr(uri.rfind('#') + 1), "/", ModeName(endpoint.security_mode));
}

std::string OfferedPoliciesText(const std::vector<EndpointDescription>& endpoints) {
  std::string out;
  for (const EndpointDescription& e : endpoints) {
    out += StrCat(out.empty() ? "" : ", ", PolicyAndModeText(e));
  }
  return out.empty() ? "none" : out;
}

}  // namespace fl::opcua
