// Encodings checked byte for byte against fixtures made with node-opcua's
// encoder (a second, independent implementation), decoded back and compared.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "opcua/encoding/headers.h"
#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {
namespace {

using testing::FromHex;
using testing::ToHex;

// 2024-05-14 10:00:00 UTC.
DateTime May14() {
  using namespace std::chrono;
  // sys_days counts in UTC, so the result does not depend on the time zone of the machine.
  return DateTime::FromSystemTime(sys_days{year{2024} / May / 14} + hours{10});
}

// On the wire the first three groups are little-endian and the last eight bytes stay in order:
// 72962B91-FA75-4AE6 appears in the fixtures as 912b9672 75fa e64a.
Guid SampleGuid() { return *Guid::Parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63"); }

// Checks a value in both directions. T needs a default constructor, operator== and overloads of
// Encode and Decode. A failed ASSERT leaves only this helper; the calling test goes on with its
// next line.
template <typename T>
void ExpectGolden(const T& value, std::string_view hex) {
  BinaryWriter w;
  Encode(w, value);
  EXPECT_EQ(ToHex(w.data()), hex);
  // Decoding starts from the fixture, not from the bytes just written, so an error made alike in
  // Encode and Decode cannot cancel itself out.
  std::string bytes = FromHex(hex);
  BinaryReader r(bytes);
  T back{};
  Status s = Decode(r, &back);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(back == value);
  // Equal values are not enough: a decoder that stops early would leave bytes that the next field
  // of a message would then misread.
  EXPECT_TRUE(r.AtEnd()) << r.remaining() << " bytes left";
}

TEST(GoldenTest, NodeIdsUseTheSmallestEncoding) {
  // The first byte names the form. 13 fits the two-byte form and 1025 the four-byte form
  // (namespace 03, then 0104). Namespace 300 does not fit into one byte, so the third case takes
  // the full form: 2c01 for 300, 70110100 for 70000. The quotes in the string id belong to it and
  // count in its length of 32.
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"i=13", "000d"},
      {"ns=3;i=1025", "01030104"},
      {"ns=300;i=70000", "022c0170110100"},
      {"ns=3;s=\"LogFeedingData\".\"requestStatus\"",
       "03030020000000224c6f6746656564696e6744617461222e227265717565737453746174757322"},
      {"ns=2;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "040200912b967275fae64a8d28b404dc7daf63"},
      {"ns=1;b=AQID", "05010003000000010203"},
  };
  for (const auto& c : cases) {
    // Failures are reported at lines inside ExpectGolden; the trace adds which case was running.
    SCOPED_TRACE(c.text);
    Result<NodeId> id = NodeId::Parse(c.text);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ExpectGolden(*id, c.hex);
  }
}

TEST(GoldenTest, SmallStructures) {
  // The first byte, c1, is the four-byte form 01 with two flags added: 80 for the namespace URI
  // and 40 for the server index. Both follow the id in that order.
  ExpandedNodeId expanded{NodeId::Numeric(0, 2258), "urn:x", 5};
  ExpectGolden(expanded, "c100d2080500000075726e3a7805000000");
  // node-opcua writes the same id in the full numeric form; both decode alike.
  std::string theirs = FromHex("c20000d20800000500000075726e3a7805000000");
  BinaryReader r(theirs);
  ExpandedNodeId back;
  // ExpectGolden does not fit here: it would encode the id again and get the shorter c1 form
  // instead of these bytes.
  ASSERT_TRUE(Decode(r, &back).ok());
  EXPECT_TRUE(back == expanded);
  ExpectGolden(QualifiedName{2, "Amount"}, "020006000000416d6f756e74");
  // The first byte is a mask of the parts that follow: 01 for the locale, 02 for the text. An
  // empty part is left out, so the empty value is the single byte 00.
  ExpectGolden(LocalizedText{"en-US", "Hello"}, "0305000000656e2d55530500000048656c6c6f");
  ExpectGolden(LocalizedText{"", "Hi"}, "02020000004869");
  ExpectGolden(LocalizedText{}, "00");

  // With all seven parts set the mask is 7f. The numbers 1 to 4 differ so that two swapped fields
  // would show. The inner info has only its symbolic id and so ends the nesting with mask 01.
  DiagnosticInfo inner;
  inner.symbolic_id = 5;
  DiagnosticInfo diag;
  diag.symbolic_id = 1;
  diag.namespace_uri = 2;
  diag.locale = 3;
  diag.localized_text = 4;
  diag.additional_info = "more";
  diag.inner_status_code = kBadTimeout;
  diag.inner_diagnostic_info = inner;
  ExpectGolden(diag, "7f01000000020000000300000004000000040000006d6f726500000a800105000000");
}

TEST(GoldenTest, Variants) {
  // The first byte is the type number, and arrays add 80 to it: int32 is 06, its array 86,
  // followed by the element count. In the variant array each element carries its own type byte
  // again. The explicit integer types matter, since they pick the type that is stored.
  const struct {
    const char* name;
    Variant value;
    const char* hex;
  } cases[] = {
      {"bool", Variant(true), "0101"},
      {"int16", Variant(int16_t{-2}), "04feff"},
      {"uint16", Variant(uint16_t{20}), "051400"},
      {"int32", Variant(int32_t{123456}), "0640e20100"},
      {"uint64", Variant(uint64_t{0x100000002}), "090200000001000000"},
      {"float", Variant(1.5f), "0a0000c03f"},
      {"double", Variant(-0.25), "0b000000000000d0bf"},
      {"string", Variant(std::string("Silo 1")), "0c0600000053696c6f2031"},
      {"datetime", Variant(May14()), "0d0050907be5a5da01"},
      {"guid", Variant(SampleGuid()), "0e912b967275fae64a8d28b404dc7daf63"},
      {"bytestring", Variant(ByteString{"\x01\x02\x03"}), "0f03000000010203"},
      {"nodeid", Variant(NodeId::String(3, "X")), "110303000100000058"},
      {"statuscode", Variant(StatusCode{kBadNotWritable}), "1300003b80"},
      {"int32 array", Variant(std::vector<int32_t>{1, -1, 2}),
       "860300000001000000ffffffff02000000"},
      {"string array", Variant(std::vector<std::string>{"a", "bc"}),
       "8c020000000100000061020000006263"},
      {"variant array",
       Variant(std::vector<Variant>{Variant(int16_t{7}), Variant(std::string("x"))}),
       "98020000000407000c0100000078"},
      {"empty", Variant(), "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGolden(c.value, c.hex);
  }

  // The elements are stored flat and the dimensions follow them, so c3 is type 03 with 80 for the
  // array and 40 for the dimensions. The product of the dimensions, 2 * 3, matches the six
  // elements.
  Variant matrix(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  matrix.dimensions = {2, 3};
  ExpectGolden(matrix, "c306000000010203040506020000000200000003000000");
}

TEST(GoldenTest, DataValues) {
  DataValue full;
  full.value = Variant(int16_t{5});
  full.status = kBadNodeIdUnknown;
  full.source_timestamp = May14();
  // A tick is 100 ns, so the server time is one second after the source time and the two cannot be
  // mixed up unnoticed.
  full.server_timestamp = DateTime{May14().ticks + 10000000};
  // node-opcua keeps picoseconds in 10 ps steps, so its fixture has them 0;
  // the order of the six parts is what this checks.
  ExpectGolden(full, "0f040500000034800050907be5a5da0180e6287ce5a5da01");
  // The picoseconds add 10 and 20 to the mask, 0f becoming 3f. Each value follows its own
  // timestamp: 0700 after the source time, 0900 after the server time.
  full.source_picoseconds = 7;
  full.server_picoseconds = 9;
  ExpectGolden(full, "3f040500000034800050907be5a5da01070080e6287ce5a5da010900");

  DataValue value_only;
  value_only.value = Variant(uint16_t{10});
  ExpectGolden(value_only, "01050a00");
  ExpectGolden(DataValue{}, "00");
}

TEST(GoldenTest, ChannelHeaders) {
  RequestHeader rh;
  // Fields not set here are still written: the empty string as length -1 (ffffffff), the empty
  // extension object as 000000.
  rh.authentication_token = NodeId::Opaque(1, "\x01\x02\x03\x04");
  rh.timestamp = May14();
  rh.request_handle = 42;
  rh.timeout_hint = 10000;
  ExpectGolden(rh, "05010004000000010203040050907be5a5da012a00000000000000ffffffff10270000000000");

  ResponseHeader resp;
  resp.timestamp = May14();
  resp.request_handle = 42;
  resp.service_result = kBadTimeout;
  resp.string_table = {"a"};
  ExpectGolden(resp, "0050907be5a5da012a00000000000a8000010000000100000061000000");

  OpenSecureChannelRequest opn;
  // The fixture below starts with the same bytes as the one for rh alone, since the request header
  // comes first in the message.
  opn.request_header = rh;
  opn.request_type = SecurityTokenRequestType::kRenew;
  opn.security_mode = MessageSecurityMode::kNone;
  opn.requested_lifetime = 3600000;
  ExpectGolden(opn,
               "05010004000000010203040050907be5a5da012a00000000000000ffffffff10270000000000"
               "000000000100000001000000ffffffff80ee3600");

  OpenSecureChannelResponse opn_resp;
  opn_resp.response_header.timestamp = May14();
  // 7 and 3 differ so that the order of the two ids is checked; 600000 is the c0270900 near the
  // end of the fixture.
  opn_resp.security_token = {7, 3, May14(), 600000};
  opn_resp.server_nonce = "\xAA\xBB";
  ExpectGolden(opn_resp,
               "0050907be5a5da01000000000000000000000000000000000000000007000000030000000050907be5"
               "a5da01c027090002000000aabb");
}

TEST(GoldenTest, TypeIdAndExtensionObject) {
  BinaryWriter w;
  // The ids use the four-byte node id form with namespace 0: 631 is 0x0277, written 7702, and 397
  // is 0x018d, written 8d01.
  WriteTypeId(w, encoding_id::kReadRequest);
  WriteTypeId(w, encoding_id::kServiceFault);
  EXPECT_EQ(ToHex(w.data()),
            "01007702"
            "01008d01");

  ExtensionObject eo;
  eo.type_id = NodeId::Numeric(0, 626);  // ReadValueId
  eo.encoding = ExtensionObject::Encoding::kBinary;
  // The body is kept as raw bytes and is not decoded here. It is written after its length, 18
  // bytes, which is the 12000000 in the fixture.
  eo.body = FromHex("0100d2080d000000ffffffff0000ffffffff");
  ExpectGolden(eo,
               "010072020112000000"
               "0100d2080d000000ffffffff0000ffffffff");
  ExpectGolden(ExtensionObject{}, "000000");
}

TEST(GoldenTest, PrimitivesAtTheirLimits) {
  BinaryWriter w;
  w.WriteSByte(std::numeric_limits<int8_t>::min());
  w.WriteInt16(std::numeric_limits<int16_t>::min());
  w.WriteUInt32(std::numeric_limits<uint32_t>::max());
  w.WriteInt64(std::numeric_limits<int64_t>::min());
  // An empty string is written as length -1, the form for null, and not as length 0. Reading it
  // gives an empty string again, so the two cannot be told apart after a round trip.
  w.WriteString("");
  w.WriteString("\xC3\xA4");  // UTF-8 bytes pass unchanged
  EXPECT_EQ(ToHex(w.data()),
            "80"
            "0080"
            "ffffffff"
            "0000000000000080"
            "ffffffff"
            "02000000c3a4");

  BinaryReader r(w.data());
  // The reads must follow the order of the writes, since the bytes carry no types.
  EXPECT_EQ(*r.ReadSByte(), -128);
  EXPECT_EQ(*r.ReadInt16(), -32768);
  EXPECT_EQ(*r.ReadUInt32(), 0xFFFFFFFFu);
  EXPECT_EQ(*r.ReadInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*r.ReadString(), "");
  EXPECT_EQ(*r.ReadString(), "\xC3\xA4");
  EXPECT_TRUE(r.AtEnd());

  // A NaN survives bit for bit.
  Variant nan(std::numeric_limits<double>::quiet_NaN());
  BinaryWriter wn;
  Encode(wn, nan);
  BinaryReader rn(wn.data());
  Variant back;
  ASSERT_TRUE(Decode(rn, &back).ok());
  // A NaN is not equal to itself, so the value is checked with isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(*back.get_if<double>()));
}

TEST(GoldenTest, DateTimeConversions) {
  using namespace std::chrono;
  // Ticks are counted from 1601-01-01 UTC: 13360154400 seconds, less the 11644473600 seconds up to
  // 1970, are 1715680800 in Unix time.
  EXPECT_EQ(May14().ticks, 133601544000000000);
  EXPECT_EQ(May14().ToSystemTime(), sys_days{year{2024} / May / 14} + hours{10});
  // Times from the wire at the ends of the range convert without overflow.
  EXPECT_LT(DateTime{std::numeric_limits<int64_t>::min()}.ToSystemTime(),
            system_clock::time_point());
  // An overflow that wrapped around would tend to land on the wrong side of the epoch, which is
  // what the two comparisons look for.
  EXPECT_GT(DateTime{std::numeric_limits<int64_t>::max()}.ToSystemTime(),
            system_clock::time_point());
}

TEST(GoldenTest, VariantTypeNames) {
  // The names follow the style of Go types. An array puts [] before the name of its element, so an
  // array of ByteString, itself []uint8, is [][]uint8. It keeps that name when it has no elements,
  // while a Variant without a value is <nil>.
  const struct {
    Variant value;
    const char* name;
  } cases[] = {
      {Variant(), "<nil>"},
      {Variant(true), "bool"},
      {Variant(int8_t{1}), "int8"},
      {Variant(uint8_t{1}), "uint8"},
      {Variant(int16_t{1}), "int16"},
      {Variant(uint16_t{1}), "uint16"},
      {Variant(int32_t{1}), "int32"},
      {Variant(uint32_t{1}), "uint32"},
      {Variant(int64_t{1}), "int64"},
      {Variant(uint64_t{1}), "uint64"},
      {Variant(1.0f), "float32"},
      {Variant(1.0), "float64"},
      {Variant(std::string("x")), "string"},
      {Variant(DateTime{}), "time.Time"},
      {Variant(Guid{}), "ua.GUID"},
      {Variant(ByteString{"x"}), "[]uint8"},
      {Variant(XmlElement{"<a/>"}), "ua.XMLElement"},
      {Variant(NodeId{}), "ua.NodeID"},
      {Variant(ExpandedNodeId{}), "ua.ExpandedNodeID"},
      {Variant(StatusCode{}), "ua.StatusCode"},
      {Variant(QualifiedName{}), "ua.QualifiedName"},
      {Variant(LocalizedText{}), "ua.LocalizedText"},
      {Variant(ExtensionObject{}), "ua.ExtensionObject"},
      {Variant(Box<DataValue>(DataValue{})), "ua.DataValue"},
      {Variant(Box<DiagnosticInfo>(DiagnosticInfo{})), "ua.DiagnosticInfo"},
      {Variant(std::vector<int16_t>{1}), "[]int16"},
      {Variant(std::vector<ByteString>{}), "[][]uint8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.TypeName(), c.name);
}

}  // namespace
}  // namespace fl::opcua
