// Service structures: golden bytes made by an independent OPC UA stack
// (node-opcua 2.182.2), malformed bodies, and the message framing helpers.
#include "opcua/encoding/services.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

using testing::FromHex;
using testing::ToHex;

// 2024-05-14 10:00:00 UTC.
constexpr DateTime kTime{133601544000000000};
// The opaque identifier is built with an explicit length of 4, so its bytes are taken as data, not
// as text. In the golden bytes it appears as 05 (opaque), 0000 (namespace), 04000000 (length) and
// 01020304.
const NodeId kToken = NodeId::Opaque(0, std::string("\x01\x02\x03\x04", 4));
// The double quotes are part of the identifier and count towards its length: 14 letters plus 2
// quotes, a dot, then 6 letters plus 2 quotes make 25, which is the 19000000 in the golden bytes.
const NodeId kAmount = NodeId::String(3, "\"LogFeedingData\".\"amount\"");
const NodeId kRequestStatus = NodeId::String(3, "\"LogFeedingData\".\"requestStatus\"");
const char kUrl[] = "opc.tcp://127.0.0.1:4840";

// Gives the 32 bytes 0x00 to 0x1f. The first one is NUL, so code that treated a byte string as C
// text would lose the whole nonce; the golden bytes expect length 20000000 followed by all 32.
std::string Nonce() {
  std::string n;
  for (int i = 0; i < 32; ++i) n.push_back(static_cast<char>(i));
  return n;
}

// The fixed header shared by the request cases. Handle 7 and timeout 10000 show up as 07000000 and
// 10270000; fields left at their defaults are covered by the golden bytes too, so changing a
// default in RequestHeader breaks these cases. Pass NodeId() for requests sent before a session
// exists.
RequestHeader Req(NodeId token = kToken) {
  RequestHeader h;
  h.authentication_token = std::move(token);
  h.timestamp = kTime;
  h.request_handle = 7;
  h.timeout_hint = 10000;
  return h;
}

// Leaves the service result, diagnostics, string table and additional header at their defaults. On
// the wire this header takes 24 bytes: 8 for the time, 4 for the handle, 4 for the result, then 1,
// 4 and 3 for the empty rest.
ResponseHeader Resp() {
  ResponseHeader h;
  h.timestamp = kTime;
  h.request_handle = 7;
  return h;
}

// Sets the node alone and relies on the defaults of ReadValueId for the rest. The golden bytes pin
// these down: attribute 13 (0d000000), a null index range and an empty data encoding.
ReadValueId ValueOf(NodeId node) {
  ReadValueId id;
  id.node_id = std::move(node);
  return id;
}

// One golden case: a value and the reference stack's bytes for it.
struct Golden {
  std::string name;
  std::string hex;
  // Returns the body alone, without the type id in front, which is why CheckGolden compares it
  // directly with hex but frames it before decoding.
  std::function<std::string()> encode;
  // Expects the type id followed by the body. The error text is set just when decoding fails; a
  // value that decodes but differs returns false and leaves the text as it was.
  std::function<bool(std::string_view body, std::string* error)> decode_equals;
};

// Hides the message type behind two closures, so that cases of different types fit in one vector.
// T needs an Encode overload, support in DecodeMessage and an operator==.
template <typename T>
Golden Case(std::string name, T value, std::string hex) {
  // Both closures hold their own copy of the value, so a case stays valid after the locals of
  // RequestCases or ResponseCases are gone, and after those locals are changed for the next case.
  return Golden{std::move(name), std::move(hex),
                [value] {
                  BinaryWriter w;
                  Encode(w, value);
                  return w.Release();
                },
                [value](std::string_view body, std::string* error) {
                  Result<T> decoded = DecodeMessage<T>(body);
                  if (!decoded.ok()) {
                    *error = decoded.error().message();
                    return false;
                  }
                  return *decoded == value;
                }};
}

// Encode writes just the body, while DecodeMessage reads a type id first. This joins the two, and
// it lets a test pair a body with a type id that does not belong to it.
std::string Framed(uint32_t type_id, std::string_view body) {
  BinaryWriter w;
  WriteTypeId(w, type_id);
  w.WriteRaw(body);
  return w.Release();
}

// The order of the cases is a contract with the type id list in RequestsMatchReferenceBytes, which
// is matched by index. A case added here needs its id at the same position there.
std::vector<Golden> RequestCases() {
  std::vector<Golden> cases;

  GetEndpointsRequest endpoints;
  // There is no session yet, so the authentication token is the null NodeId, written as 0000 at
  // the very start of the body instead of the opaque token.
  endpoints.request_header = Req(NodeId());
  endpoints.endpoint_url = kUrl;
  cases.push_back(
      Case("GetEndpointsRequest", endpoints,
           "00000050907be5a5da010700000000000000ffffffff10270000000000180000006f70632e746370"
           "3a2f2f3132372e302e302e313a343834300000000000000000"));

  CreateSessionRequest create;
  create.request_header = Req(NodeId());
  create.client_description.application_uri = "urn:x:client";
  create.client_description.product_uri = "urn:x";
  // Sets the text and no locale, so the mask byte is 02 (text present) and the locale is left out
  // altogether: 02, 01000000, 58.
  create.client_description.application_name.text = "X";
  create.client_description.application_type = ApplicationType::kClient;
  create.endpoint_url = kUrl;
  create.session_name = "s-1";
  create.client_nonce = Nonce();
  // The timeout is a Double in milliseconds, not an integer: 1200000 (20 minutes) becomes
  // 00000000804f3241 in the golden bytes.
  create.requested_session_timeout = 1200000;
  cases.push_back(
      Case("CreateSessionRequest", create,
           "00000050907be5a5da010700000000000000ffffffff102700000000000c00000075726e3a783a63"
           "6c69656e740500000075726e3a7802010000005801000000ffffffffffffffff00000000ffffffff"
           "180000006f70632e7463703a2f2f3132372e302e302e313a3438343003000000732d312000000000"
           "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fffffffff0000000080"
           "4f324100000000"));

  ActivateSessionRequest anonymous;
  anonymous.request_header = Req();
  anonymous.locale_ids = {"en-us"};
  // The token travels inside an ExtensionObject: its type id 01004101, the byte 01 for a binary
  // body, then the body length. Here that is 13, made of 4 bytes of string length and the 9
  // letters of the policy id.
  anonymous.user_identity_token = MakeExtensionObject(AnonymousIdentityToken{"anonymous"});
  cases.push_back(
      Case("ActivateSessionRequest anonymous", anonymous,
           "05000004000000010203040050907be5a5da010700000000000000ffffffff10270000000000ffff"
           "ffffffffffff000000000100000005000000656e2d757301004101010d00000009000000616e6f6e"
           "796d6f7573ffffffffffffffff"));

  // Copying the anonymous request keeps the header and locale the same, so the two cases differ in
  // the identity token alone.
  ActivateSessionRequest user = anonymous;
  // The empty encryption algorithm is expected as a null string (ffffffff), not as length 0. The
  // body length 0x15 adds up as 5 + 6 + 6 + 4 = 21 for policy, user, password and that null.
  user.user_identity_token = MakeExtensionObject(UserNameIdentityToken{"p", "op", "pw", ""});
  cases.push_back(
      Case("ActivateSessionRequest user name", user,
           "05000004000000010203040050907be5a5da010700000000000000ffffffff10270000000000ffff"
           "ffffffffffff000000000100000005000000656e2d75730100440101150000000100000070020000"
           "006f70020000007077ffffffffffffffffffffffff"));

  cases.push_back(
      Case("CloseSessionRequest", CloseSessionRequest{Req(), true},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff1027000000000001"));

  ReadRequest read;
  read.request_header = Req();
  read.timestamps_to_return = TimestampsToReturn::kBoth;
  // The two nodes cover two NodeId forms: a string identifier (03, namespace 0300, length, text)
  // and a small numeric one, which is packed into four bytes as 0100d208 because 2258 is 0x08d2.
  read.nodes_to_read = {ValueOf(kAmount), ValueOf(NodeId::Numeric(0, 2258))};
  cases.push_back(
      Case("ReadRequest", read,
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000000"
           "000000000000020000000200000003030019000000224c6f6746656564696e6744617461222e2261"
           "6d6f756e74220d000000ffffffff0000ffffffff0100d2080d000000ffffffff0000ffffffff"));

  WriteRequest write;
  write.request_header = Req();
  WriteValue item;
  item.node_id = kRequestStatus;
  // The C++ type picks the wire type: uint16_t gives 05 and 1400, whereas a plain int 20 would be
  // written as another type with four bytes. With no status or timestamps set, the DataValue mask
  // is 01, value only.
  item.value.value = Variant(uint16_t{20});
  write.nodes_to_write = {item};
  cases.push_back(
      Case("WriteRequest", write,
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000100"
           "000003030020000000224c6f6746656564696e6744617461222e2272657175657374537461747573"
           "220d000000ffffffff01051400"));

  // The initialisers are positional, so reordering the struct's fields would silently move these
  // numbers. The interval 1000 is a Double (0000000000408f40), followed by 10000, 3000 and 10000
  // as four-byte integers, one byte for true and one for 0.
  cases.push_back(
      Case("CreateSubscriptionRequest",
           CreateSubscriptionRequest{Req(), 1000, 10000, 3000, 10000, true, 0},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000000"
           "000000408f4010270000b80b0000102700000100"));

  CreateMonitoredItemsRequest monitor;
  monitor.request_header = Req();
  monitor.subscription_id = 5;
  MonitoredItemCreateRequest monitored;
  // The timestamps choice and the monitoring mode are not set in this case. Both defaults are
  // encoded as 02000000, one right after the subscription id and one right after the item, so the
  // golden bytes guard them as well.
  monitored.item_to_monitor = ValueOf(kAmount);
  monitored.requested_parameters.client_handle = 101;
  monitored.requested_parameters.queue_size = 10;
  monitored.requested_parameters.discard_oldest = true;
  monitor.items_to_create = {monitored};
  cases.push_back(
      Case("CreateMonitoredItemsRequest", monitor,
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000500"
           "0000020000000100000003030019000000224c6f6746656564696e6744617461222e22616d6f756e"
           "74220d000000ffffffff0000ffffffff020000006500000000000000000000000000000a00000001"));

  // One acknowledgement, for sequence number 3 of subscription 5: count 01000000, then 05000000
  // and 03000000. The two numbers differ so that swapped fields would be noticed.
  cases.push_back(
      Case("PublishRequest", PublishRequest{Req(), {{5, 3}}},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000100"
           "00000500000003000000"));
  cases.push_back(
      Case("RepublishRequest", RepublishRequest{Req(), 5, 3},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000500"
           "000003000000"));
  cases.push_back(
      Case("TransferSubscriptionsRequest", TransferSubscriptionsRequest{Req(), {5}, true},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000100"
           "00000500000001"));
  cases.push_back(
      Case("DeleteSubscriptionsRequest", DeleteSubscriptionsRequest{Req(), {5}},
           "05000004000000010203040050907be5a5da010700000000000000ffffffff102700000000000100"
           "000005000000"));
  return cases;
}

// A GetEndpoints answer with one endpoint (policy None, anonymous and user-name
// tokens): the golden bytes of both the encoding and the truncation tables.
const char kGetEndpointsResponseHex[] =
    "0050907be5a5da010700000000000000000000000000000001000000180000006f70632e7463703a"
    "2f2f3132372e302e302e313a343834300700000075726e3a706c630900000075726e3a706c633a70"
    "0302000000656e03000000504c4300000000ffffffffffffffff01000000180000006f70632e7463"
    "703a2f2f3132372e302e302e313a3438343003000000308201010000002f000000687474703a2f2f"
    "6f7063666f756e646174696f6e2e6f72672f55412f5365637572697479506f6c696379234e6f6e65"
    "0200000009000000616e6f6e796d6f75730000000000000000000000000000000017000000757365"
    "726e616d655f62617369633235365368613235360100000000000000000000003900000068747470"
    "3a2f2f6f7063666f756e646174696f6e2e6f72672f55412f5365637572697479506f6c6963792342"
    "6173696332353653686132353641000000687474703a2f2f6f7063666f756e646174696f6e2e6f72"
    "672f55412d50726f66696c652f5472616e73706f72742f75617463702d756173632d756162696e61"
    "727901";

// As with the requests, the order must follow the type id list in the matching test. These values
// are what the reference bytes have to decode to.
std::vector<Golden> ResponseCases() {
  std::vector<Golden> cases;

  EndpointDescription endpoint;
  endpoint.endpoint_url = kUrl;
  // The two empty strings after the application type are null (ffffffff) in the reference bytes,
  // while the empty strings of the token policies below have length 0 (00000000). Both forms must
  // decode to a value equal to "".
  endpoint.server = {"urn:plc", "urn:plc:p", {"en", "PLC"}, ApplicationType::kServer,
                     "",        "",          {kUrl}};
  // Three bytes are enough because the message layer carries the certificate as an opaque byte
  // string; it need not parse as a certificate here.
  endpoint.server_certificate = std::string("\x30\x82\x01", 3);
  endpoint.security_mode = MessageSecurityMode::kNone;
  endpoint.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  endpoint.user_identity_tokens = {{"anonymous", UserTokenType::kAnonymous, "", "", ""},
                                   {"username_basic256Sha256", UserTokenType::kUserName, "", "",
                                    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"}};
  endpoint.transport_profile_uri =
      "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
  endpoint.security_level = 1;
  cases.push_back(Case("GetEndpointsResponse", GetEndpointsResponse{Resp(), {endpoint}},
                       kGetEndpointsResponseHex));

  CreateSessionResponse created;
  created.response_header = Resp();
  // The session id and the authentication token use different NodeId forms, numeric (01016400) and
  // opaque, so a decoder that mixed them up would fail the comparison.
  created.session_id = NodeId::Numeric(1, 100);
  created.authentication_token = kToken;
  created.revised_session_timeout = 1200000;
  created.server_nonce = Nonce();
  cases.push_back(
      Case("CreateSessionResponse", created,
           "0050907be5a5da010700000000000000000000000000000001016400050000040000000102030400"
           "000000804f324120000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c"
           "1d1e1fffffffff0000000000000000ffffffffffffffff00000000"));

  cases.push_back(
      Case("ActivateSessionResponse", ActivateSessionResponse{Resp(), Nonce(), {}, {}},
           "0050907be5a5da010700000000000000000000000000000020000000000102030405060708090a0b"
           "0c0d0e0f101112131415161718191a1b1c1d1e1f0000000000000000"));
  cases.push_back(Case("CloseSessionResponse", CloseSessionResponse{Resp()},
                       "0050907be5a5da0107000000000000000000000000000000"));

  // The three results exercise the DataValue mask. The first has a value and both timestamps: 01 +
  // 04 + 08 = 0d. The second has a status alone (02, then 0x80340000 in little-endian order as
  // 00003480). The third has a value alone (01), the string "F1".
  DataValue amount;
  amount.value = Variant(int32_t{1500});
  amount.source_timestamp = kTime;
  amount.server_timestamp = kTime;
  DataValue unknown;
  unknown.status = kBadNodeIdUnknown;
  DataValue name;
  name.value = Variant(std::string("F1"));
  cases.push_back(
      Case("ReadResponse", ReadResponse{Resp(), {amount, unknown, name}, {}},
           "0050907be5a5da0107000000000000000000000000000000030000000d06dc0500000050907be5a5"
           "da010050907be5a5da010200003480010c02000000463100000000"));

  cases.push_back(Case("WriteResponse", WriteResponse{Resp(), {StatusCode{kBadTypeMismatch}}, {}},
                       "0050907be5a5da0107000000000000000000000000000000010000000000748000000000"));
  cases.push_back(
      Case("CreateSubscriptionResponse", CreateSubscriptionResponse{Resp(), 5, 1000, 10000, 3000},
           "0050907be5a5da0107000000000000000000000000000000050000000000000000408f4010270000"
           "b80b0000"));

  // The status, sampling interval and filter result keep their defaults, so those fields are zero
  // bytes in the golden data; just the item id 1 and queue size 10 stand out.
  MonitoredItemCreateResult item_result;
  item_result.monitored_item_id = 1;
  item_result.revised_queue_size = 10;
  cases.push_back(
      Case("CreateMonitoredItemsResponse", CreateMonitoredItemsResponse{Resp(), {item_result}, {}},
           "0050907be5a5da010700000000000000000000000000000001000000000000000100000000000000"
           "000000000a00000000000000000000"));

  DataValue ten;
  ten.value = Variant(uint16_t{10});
  PublishResponse publish;
  publish.response_header = Resp();
  publish.subscription_id = 5;
  publish.available_sequence_numbers = {3};
  // The notification is nested three deep: message, ExtensionObject, then the item list. Its body
  // length is 0x10: 4 bytes of count, 4 of client handle 101, 4 for the DataValue 01050a00 and 4
  // for the empty diagnostics count.
  publish.notification_message = {
      3, kTime, {MakeExtensionObject(DataChangeNotification{{{101, ten}}, {}})}};
  publish.results = {StatusCode{kGood}};
  cases.push_back(
      Case("PublishResponse", publish,
           "0050907be5a5da010700000000000000000000000000000005000000010000000300000000030000"
           "000050907be5a5da010100000001002b030110000000010000006500000001050a00000000000100"
           "00000000000000000000"));

  RepublishResponse republish;
  republish.response_header = Resp();
  // A different notification type in the same wrapper. The body is 5 bytes long: the status
  // 0x800A0000 as 00000a80 and one zero mask byte for the empty diagnostic info.
  republish.notification_message = {
      3, kTime, {MakeExtensionObject(StatusChangeNotification{StatusCode{kBadTimeout}, {}})}};
  cases.push_back(
      Case("RepublishResponse", republish,
           "0050907be5a5da0107000000000000000000000000000000030000000050907be5a5da0101000000"
           "01003403010500000000000a8000"));

  // Two sequence numbers inside one result test an array nested in an array element: outer count
  // 1, status 0, inner count 2, then 3 and 4.
  cases.push_back(
      Case("TransferSubscriptionsResponse",
           TransferSubscriptionsResponse{Resp(), {{StatusCode{kGood}, {3, 4}}}, {}},
           "0050907be5a5da010700000000000000000000000000000001000000000000000200000003000000"
           "0400000000000000"));
  cases.push_back(Case("DeleteSubscriptionsResponse",
                       DeleteSubscriptionsResponse{Resp(), {StatusCode{kGood}}, {}},
                       "0050907be5a5da0107000000000000000000000000000000010000000000000000000000"));
  return cases;
}

// What we send must match the reference bytes exactly. What we receive must
// decode from the reference bytes; the reference writes some empty texts as
// "" where we write null, so responses are checked by decoding and by a round
// trip through our own encoder.
enum class Direction { kSent, kReceived };

// Works through the cases by index. Decoding the reference bytes is checked in both directions;
// after that, sent messages are compared as hex, and received ones must survive our encoder and
// decoder.
void CheckGolden(const std::vector<Golden>& cases, const std::vector<uint32_t>& type_ids,
                 Direction direction) {
  // The lists are paired by position, so a length mismatch has to stop here, before type_ids[i]
  // could be read past its end. Equal lengths do not prove the right order; a wrong pairing shows
  // up as a decoding failure below.
  ASSERT_EQ(cases.size(), type_ids.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Golden& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_TRUE(c.decode_equals(Framed(type_ids[i], FromHex(c.hex)), &error)) << error;
    if (direction == Direction::kSent) {
      // A plain comparison of bodies; the type id is not part of it.
      // EncodeMessageStartsWithTheTypeId covers the prefix for one message.
      EXPECT_EQ(ToHex(c.encode()), c.hex);
    } else {
      EXPECT_TRUE(c.decode_equals(Framed(type_ids[i], c.encode()), &error)) << error;
    }
  }
}

TEST(ServicesGoldenTest, RequestsMatchReferenceBytes) {
  using namespace encoding_id;
  // The ActivateSession id is listed twice because RequestCases has two cases of that type, one
  // for each kind of identity token.
  CheckGolden(RequestCases(),
              {kGetEndpointsRequest, kCreateSessionRequest, kActivateSessionRequest,
               kActivateSessionRequest, kCloseSessionRequest, kReadRequest, kWriteRequest,
               kCreateSubscriptionRequest, kCreateMonitoredItemsRequest, kPublishRequest,
               kRepublishRequest, kTransferSubscriptionsRequest, kDeleteSubscriptionsRequest},
              Direction::kSent);
}

TEST(ServicesGoldenTest, ResponsesMatchReferenceBytes) {
  using namespace encoding_id;
  CheckGolden(ResponseCases(),
              {kGetEndpointsResponse, kCreateSessionResponse, kActivateSessionResponse,
               kCloseSessionResponse, kReadResponse, kWriteResponse, kCreateSubscriptionResponse,
               kCreateMonitoredItemsResponse, kPublishResponse, kRepublishResponse,
               kTransferSubscriptionsResponse, kDeleteSubscriptionsResponse},
              Direction::kReceived);
}

// Decoding a PublishResponse leaves each notification wrapped as an ExtensionObject; the caller
// unwraps it in a second step by naming the type it expects. This test takes both steps.
TEST(ServicesGoldenTest, NotificationsDecodeFromPublishResponse) {
  Result<PublishResponse> publish = DecodeMessage<PublishResponse>(Framed(
      encoding_id::kPublishResponse,
      FromHex("0050907be5a5da010700000000000000000000000000000005000000010000000300000000030000"
              "000050907be5a5da010100000001002b030110000000010000006500000001050a00000000000100"
              "00000000000000000000")));
  // These ASSERT checks come before the result is dereferenced or indexed, since a failed decode
  // has no value to look at and an empty list has no element 0.
  ASSERT_TRUE(publish.ok()) << publish.error().message();
  ASSERT_EQ(publish->notification_message.notification_data.size(), 1u);
  const ExtensionObject& data = publish->notification_message.notification_data[0];
  Result<DataChangeNotification> change = DecodeExtensionObject<DataChangeNotification>(data);
  ASSERT_TRUE(change.ok()) << change.error().message();
  ASSERT_EQ(change->monitored_items.size(), 1u);
  EXPECT_EQ(change->monitored_items[0].client_handle, 101u);
  EXPECT_EQ(change->monitored_items[0].value.value, Variant(uint16_t{10}));

  // The same object is asked for as another type. It must be refused because its type id does not
  // match, and not have its bytes read as if they were a status change.
  Result<StatusChangeNotification> wrong = DecodeExtensionObject<StatusChangeNotification>(data);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(StatusCodeOf(wrong.error()), kBadUnknownResponse);
}

TEST(ServicesFramingTest, FaultsAndForeignTypesAreErrors) {
  // The caller asks for a ReadResponse but gets a fault. The result code sits after the time and
  // the handle, as 00002580, which is 0x80250000 read in little-endian order, and it has to come
  // out as the error's status code.
  Result<ReadResponse> fault = DecodeMessage<ReadResponse>(Framed(
      encoding_id::kServiceFault, FromHex("0050907be5a5da0107000000000025800000000000000000")));
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(StatusCodeOf(fault.error()), kBadSessionIdInvalid);
  EXPECT_NE(fault.error().message().find("BadSessionIdInvalid"), std::string::npos);

  BinaryWriter good_fault;  // a fault that claims Good is still a failure
  // A default ServiceFault carries the result Good. Passing that code on would give an error whose
  // status says success, so BadUnknownResponse is expected in its place.
  Encode(good_fault, ServiceFault{});
  Result<ReadResponse> odd =
      DecodeMessage<ReadResponse>(Framed(encoding_id::kServiceFault, good_fault.data()));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(StatusCodeOf(odd.error()), kBadUnknownResponse);

  // The body is a well-formed WriteResponse with one result, so the refusal has to come from the
  // type id and is reported as an unknown response, not as a decoding error.
  Result<ReadResponse> other = DecodeMessage<ReadResponse>(
      Framed(encoding_id::kWriteResponse,
             FromHex("0050907be5a5da0107000000000000000000000000000000010000000000748000000000")));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(StatusCodeOf(other.error()), kBadUnknownResponse);
}

// The prefix 0100d901 is a four-byte numeric NodeId: form 01, namespace 00, then 0x01d9, which is
// 473. The rest equals the CloseSessionRequest golden body.
TEST(ServicesFramingTest, EncodeMessageStartsWithTheTypeId) {
  CloseSessionRequest close{Req(), true};
  EXPECT_EQ(
      ToHex(EncodeMessage(close)),
      "0100d901" +
          std::string(
              "05000004000000010203040050907be5a5da010700000000000000ffffffff1027000000000001"));
}

// Every prefix of a valid response is an error, never a crash or a partial
// success; run under ASan this also proves no read goes past the input.
TEST(ServicesMalformedTest, TruncatedResponsesFail) {
  // Each row carries a lambda because DecodeMessage needs its type at compile time; the lambda
  // reduces the result to success or failure so that one loop can serve them all.
  const struct {
    const char* name;
    uint32_t type_id;
    std::string hex;
    std::function<bool(std::string_view)> decodes;
  } cases[] = {
      {"GetEndpointsResponse", encoding_id::kGetEndpointsResponse, kGetEndpointsResponseHex,
       [](std::string_view b) { return DecodeMessage<GetEndpointsResponse>(b).ok(); }},
      {"CreateSessionResponse", encoding_id::kCreateSessionResponse,
       "0050907be5a5da010700000000000000000000000000000001016400050000040000000102030400"
       "000000804f324120000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c"
       "1d1e1fffffffff0000000000000000ffffffffffffffff00000000",
       [](std::string_view b) { return DecodeMessage<CreateSessionResponse>(b).ok(); }},
      {"ReadResponse", encoding_id::kReadResponse,
       "0050907be5a5da0107000000000000000000000000000000030000000d06dc0500000050907be5a5"
       "da010050907be5a5da010200003480010c02000000463100000000",
       [](std::string_view b) { return DecodeMessage<ReadResponse>(b).ok(); }},
      {"PublishResponse", encoding_id::kPublishResponse,
       "0050907be5a5da010700000000000000000000000000000005000000010000000300000000030000"
       "000050907be5a5da010100000001002b030110000000010000006500000001050a00000000000100"
       "00000000000000000000",
       [](std::string_view b) { return DecodeMessage<PublishResponse>(b).ok(); }},
      {"TransferSubscriptionsResponse", encoding_id::kTransferSubscriptionsResponse,
       "0050907be5a5da010700000000000000000000000000000001000000000000000200000003000000"
       "0400000000000000",
       [](std::string_view b) { return DecodeMessage<TransferSubscriptionsResponse>(b).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string full = Framed(c.type_id, FromHex(c.hex));
    // The whole message must decode first. Without this, a broken row would fail at each prefix as
    // well and the loop below would pass without proving anything.
    ASSERT_TRUE(c.decodes(full));
    // Starts at 0, the empty input, and stops one byte short of the full message. These messages
    // end in a field of fixed width, so even the loss of the last byte must be noticed.
    for (size_t n = 0; n < full.size(); ++n) {
      // A fresh copy of exactly n bytes, so that ASan sees any overread.
      std::string prefix = full.substr(0, n);
      EXPECT_FALSE(c.decodes(prefix)) << "prefix of " << n << " bytes decoded";
    }
  }
}

// Counts and lengths from the wire that must be refused before anything is
// allocated for them.
TEST(ServicesMalformedTest, HostileCountsAreRefused) {
  const std::string header =
      FromHex("0050907be5a5da0107000000000000000000000000000000");  // a bare ResponseHeader
  // The bodies put a bad count or length right after a valid header. In the third row the count is
  // 16 with 15 bytes left; a DataValue takes at least its mask byte, so 16 of them cannot fit. In
  // the last two rows one valid-looking result comes first, so the bad number is met further in.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"results count 2^31-1", header + FromHex("ffffff7f")},
      {"results count -2", header + FromHex("feffffff")},
      {"results count beyond the bytes left", header + FromHex("10000000") + std::string(15, '\0')},
      {"diagnostic count huge after one result", header + FromHex("01000000"
                                                                  "00"
                                                                  "ffffff7f")},
      {"string length huge inside a result", header + FromHex("01000000"
                                                              "01"
                                                              "0c"
                                                              "ffffff7f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReadResponse> r =
        DecodeMessage<ReadResponse>(Framed(encoding_id::kReadResponse, c.body));
    ASSERT_FALSE(r.ok());
    // Either code will do: a number can be refused because the bytes run out or because a limit is
    // passed, and the test does not fix which check comes first.
    EXPECT_TRUE(StatusCodeOf(r.error()) == kBadDecodingError ||
                StatusCodeOf(r.error()) == kBadEncodingLimitsExceeded)
        << r.error().message();
  }

  // The element budget spans the whole message: many small arrays that are
  // each within bounds still cannot add up past it.
  DecodeLimits tight;
  tight.max_array_elements_total = 3;
  // Four results of one byte each (mask 00, nothing present) and an empty diagnostics array. That
  // is 4 elements against a budget of 3.
  std::string four_results = header + FromHex(
                                          "04000000"
                                          "00"
                                          "00"
                                          "00"
                                          "00"
                                          "00000000");
  EXPECT_FALSE(
      DecodeMessage<ReadResponse>(Framed(encoding_id::kReadResponse, four_results), tight).ok());
  // The same bytes pass with the default limits, which shows that the refusal above comes from the
  // tight budget and not from a malformed body.
  EXPECT_TRUE(DecodeMessage<ReadResponse>(Framed(encoding_id::kReadResponse, four_results)).ok());
}

}  // namespace
}  // namespace fl::opcua
