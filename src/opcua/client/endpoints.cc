#include "opcua/client/endpoints.h"

#include <algorithm>
#include <memory>

#include "common/strings.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/secure_channel.h"
#include "opcua/secure/server_certificate.h"
#include "opcua/transport/event_loop.h"

namespace fl::opcua {

Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& endpoint_url,
                                                      std::chrono::milliseconds timeout) {
  // The query's own loop, which outlives its one channel.
  EventLoop loop;
  FL_RETURN_IF_ERROR(loop.Start());
  ChannelOptions options;
  options.endpoint_url = endpoint_url;
  options.connect_timeout = timeout;
  options.loop = &loop;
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

namespace {

std::string_view TokenTypeName(UserTokenType type) {
  switch (type) {
    case UserTokenType::kAnonymous:
      return "anonymous";
    case UserTokenType::kUserName:
      return "user name";
    case UserTokenType::kCertificate:
      return "certificate";
    default:
      return "issued token";
  }
}

// "[user name \"u1\" Basic256Sha256, anonymous \"a0\"]".
std::string TokenPoliciesText(const std::vector<UserTokenPolicy>& policies) {
  std::string out;
  for (const UserTokenPolicy& p : policies) {
    out += StrCat(out.empty() ? "" : ", ", TokenTypeName(p.token_type), " \"", p.policy_id, "\"");
    if (!p.security_policy_uri.empty()) {
      out += StrCat(" ", p.security_policy_uri.substr(p.security_policy_uri.rfind('#') + 1));
    }
    if (!p.issued_token_type.empty()) out += StrCat(" ", p.issued_token_type);
    if (!p.issuer_endpoint_url.empty()) out += StrCat(" at ", p.issuer_endpoint_url);
  }
  return StrCat("[", out, "]");
}

bool SameTokenPolicies(const std::vector<UserTokenPolicy>& a,
                       const std::vector<UserTokenPolicy>& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> matched(b.size(), false);
  for (const UserTokenPolicy& p : a) {
    bool found = false;
    for (size_t i = 0; i < b.size() && !found; ++i) {
      if (!matched[i] && b[i] == p) matched[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// "SHA-1 <hex>" of a certificate's leaf.
std::string CertificateText(std::string_view der) {
  Result<ServerCertificateInfo> info = InspectServerCertificate(der);
  return info.ok() ? StrCat("SHA-1 ", info->sha1)
                   : std::string("a certificate that does not parse");
}

std::string LeafOf(std::string_view der) {
  Result<std::string> leaf = LeafCertificate(der);
  return leaf.ok() ? *std::move(leaf) : std::string(der);
}

// The transport profile of an endpoint that names none is taken to be
// anyone's.
bool SameTransport(const EndpointDescription& a, const EndpointDescription& b) {
  return a.transport_profile_uri.empty() || b.transport_profile_uri.empty() ||
         a.transport_profile_uri == b.transport_profile_uri;
}

}  // namespace

std::string EndpointDifference(const EndpointDescription& queried,
                               const EndpointDescription& listed) {
  if (queried.security_policy_uri != listed.security_policy_uri ||
      queried.security_mode != listed.security_mode) {
    return StrCat("queried ", PolicyAndModeText(queried), ", listed ", PolicyAndModeText(listed));
  }
  if (!SameTokenPolicies(queried.user_identity_tokens, listed.user_identity_tokens)) {
    return StrCat(PolicyAndModeText(queried), ": the user token policies differ (queried ",
                  TokenPoliciesText(queried.user_identity_tokens), ", in the session answer ",
                  TokenPoliciesText(listed.user_identity_tokens), ")");
  }
  if (!listed.server_certificate.empty() &&
      LeafOf(listed.server_certificate) != LeafOf(queried.server_certificate)) {
    return StrCat(PolicyAndModeText(queried), ": the server certificate differs (queried ",
                  CertificateText(queried.server_certificate), ", in the session answer ",
                  CertificateText(listed.server_certificate), ")");
  }
  return "";
}

Status CheckListedEndpoint(const EndpointDescription& chosen,
                           const std::vector<EndpointDescription>& listed) {
  const EndpointDescription* named = nullptr;  // the candidate whose difference is told
  std::string difference;
  for (const EndpointDescription& e : listed) {
    if (!SameTransport(chosen, e) || e.security_policy_uri != chosen.security_policy_uri ||
        e.security_mode != chosen.security_mode) {
      continue;
    }
    std::string d = EndpointDifference(chosen, e);
    if (d.empty()) return OkStatus();
    if (named == nullptr ||
        (e.endpoint_url == chosen.endpoint_url && named->endpoint_url != chosen.endpoint_url)) {
      named = &e;
      difference = std::move(d);
    }
  }
  if (named == nullptr) {
    return ErrorWithCode(kBadSecurityChecksFailed,
                         StrCat("there is no ", PolicyAndModeText(chosen), " endpoint"));
  }
  return ErrorWithCode(kBadSecurityChecksFailed, difference);
}

std::string OfferedPoliciesText(const std::vector<EndpointDescription>& endpoints) {
  std::string out;
  for (const EndpointDescription& e : endpoints) {
    out += StrCat(out.empty() ? "" : ", ", PolicyAndModeText(e));
  }
  return out.empty() ? "none" : out;
}

}  // namespace fl::opcua
