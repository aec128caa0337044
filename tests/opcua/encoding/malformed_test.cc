// Hostile and broken input: every case must end in a clear error (with the
// decoding status codes), never in a crash, a huge allocation or deep
// recursion.
#include <gtest/gtest.h>

#include <functional>

#include "opcua/encoding/headers.h"
#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {
namespace {

using testing::FromHex;

// Adapts the overloaded Decode to the one signature the case table stores, Status(BinaryReader&).
// The decoded value is dropped, since these cases look only at the status.
template <typename T>
Status DecodeAs(BinaryReader& r) {
  T v{};
  return Decode(r, &v);
}

// Builds deeply nested hex from one level's bytes; n of zero or less gives an empty string. Keep
// whole bytes in s: FromHex skips spaces, so a lone digit would pair up with the first digit of
// the next copy.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Each case decodes with the default limits and must give both the exact status code and a message
// containing the given part. kBadDecodingError marks malformed bytes, kBadEncodingLimitsExceeded
// marks input that asks for more than the limits allow.
TEST(MalformedTest, DecodingFailsWithAClearError) {
  // Lengths are little-endian Int32. In "dimensions do not match", c3 is a Byte array (3) with the
  // array (80) and dimensions (40) flags: three elements against 2 x 2 = 4. In "negative
  // dimension", -1 times -2 is 2, which equals the element count, so comparing the product alone
  // would accept it. An array of 1000 (e8030000) is under the limit and fails on the 8 bytes left,
  // while ffffff7f must fail on the limit first.
  const struct {
    const char* name;
    std::string hex;
    std::function<Status(BinaryReader&)> decode;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"truncated string length", "0300", DecodeAs<std::string>, kBadDecodingError,
       "truncated String length at offset 0: need 4 bytes, 2 left"},
      {"truncated string bytes", "05000000 4142", DecodeAs<std::string>, kBadDecodingError,
       "truncated bytes at offset 4: need 5 bytes, 2 left"},
      {"negative string length", "feffffff", DecodeAs<std::string>, kBadDecodingError,
       "negative String length -2"},
      {"huge string length", "ffffff7f 41", DecodeAs<std::string>, kBadEncodingLimitsExceeded,
       "exceeds the limit of"},
      {"truncated guid", "0400 0000 912b9672", DecodeAs<NodeId>, kBadDecodingError,
       "truncated Guid"},
      {"unknown node id encoding", "06 00", DecodeAs<NodeId>, kBadDecodingError,
       "unknown NodeId encoding 6"},
      {"expanded flags on a node id", "80 00", DecodeAs<NodeId>, kBadDecodingError,
       "carries ExpandedNodeId flags"},
      {"unknown variant type", "1a", DecodeAs<Variant>, kBadDecodingError,
       "unknown Variant type 26"},
      {"null variant with flags", "80", DecodeAs<Variant>, kBadDecodingError,
       "null Variant with flags"},
      {"scalar with dimensions", "46 01000000", DecodeAs<Variant>, kBadDecodingError,
       "scalar Variant with dimensions"},
      {"negative array length", "86 fbffffff", DecodeAs<Variant>, kBadDecodingError,
       "negative array length -5"},
      {"array length over the limit", "86 ffffff7f", DecodeAs<Variant>, kBadEncodingLimitsExceeded,
       "exceeds the limit of 100000"},
      {"array longer than the bytes left", "86 e8030000 0100000002000000", DecodeAs<Variant>,
       kBadDecodingError, "exceeds the 8 bytes left"},
      {"truncated array element", "86 02000000 01000000 0200", DecodeAs<Variant>, kBadDecodingError,
       "truncated Int32"},
      {"dimensions do not match", "c3 03000000 010203 02000000 02000000 02000000",
       DecodeAs<Variant>, kBadDecodingError, "dimensions do not match its 3 elements"},
      {"negative dimension", "c3 02000000 0102 02000000 ffffffff feffffff", DecodeAs<Variant>,
       kBadDecodingError, "negative Variant dimension"},
      {"empty dimensions", "c3 02000000 0102 00000000", DecodeAs<Variant>, kBadDecodingError,
       "dimensions do not match"},
      {"unknown extension object encoding", "00 00 03", DecodeAs<ExtensionObject>,
       kBadDecodingError, "unknown ExtensionObject encoding 3"},
      {"extension object body past the end", "0100 7202 01 00010000 00", DecodeAs<ExtensionObject>,
       kBadDecodingError, "truncated bytes"},
      {"data value announcing a missing value", "01", DecodeAs<DataValue>, kBadDecodingError,
       "truncated Byte"},
      {"response header cut in its string table",
       "0050907be5a5da01 2a000000 00000000 00 05000000 01000000", DecodeAs<ResponseHeader>,
       kBadDecodingError, "exceeds the 4 bytes left"},
      {"diagnostic info nested too deep", Repeat("40", 200), DecodeAs<DiagnosticInfo>,
       kBadEncodingLimitsExceeded, "nesting deeper than 64"},
      {"variant arrays nested too deep", Repeat("98 01000000", 200), DecodeAs<Variant>,
       kBadEncodingLimitsExceeded, "nesting deeper than 64"},
      {"data values inside variants too deep", Repeat("17 01", 200), DecodeAs<Variant>,
       kBadEncodingLimitsExceeded, "nesting deeper than 64"},
      {"unknown secure channel request type",
       "0000 0000000000000000 00000000 00000000 ffffffff 00000000 000000 00000000 02000000 "
       "01000000 ffffffff 00000000",
       DecodeAs<OpenSecureChannelRequest>, kBadDecodingError,
       "invalid OpenSecureChannelRequest enumeration"},
      {"type id in another namespace", "0102 7702",
       [](BinaryReader& r) { return ReadTypeId(r).status(); }, kBadDecodingError,
       "unexpected type id ns=2;i=631"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A typo in the hex throws here and fails the test, so it can't pass for a decoding error.
    std::string bytes = FromHex(c.hex);
    BinaryReader r(bytes);
    Status s = c.decode(r);
    // Stops the whole test, not just this case, because the lines below read the error, which a
    // success doesn't have.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(StatusCodeOf(s.error()), c.code) << s.message();
    EXPECT_NE(s.message().find(c.message), std::string::npos) << s.message();
  }
}

// The encoding starts with a mask byte that announces the fields present. With all six set, a cut
// at any point loses something the mask promised.
TEST(MalformedTest, EveryPrefixOfAValidEncodingFailsCleanly) {
  // A data value with a nested variant array, a string and all timestamps:
  // cutting it anywhere must give an error, never a partial success.
  DataValue dv;
  dv.value = Variant(std::vector<Variant>{Variant(std::string("abc")), Variant(int32_t{7})});
  dv.status = kBadTimeout;
  dv.source_timestamp = DateTime{1};
  dv.source_picoseconds = 1;
  dv.server_timestamp = DateTime{2};
  dv.server_picoseconds = 2;
  BinaryWriter w;
  Encode(w, dv);
  // Runs from the empty input to one byte short; the full length is left out because it decodes.
  for (size_t n = 0; n < w.size(); ++n) {
    BinaryReader r(std::string_view(w.data()).substr(0, n));
    DataValue back;
    EXPECT_FALSE(Decode(r, &back).ok()) << "prefix of " << n << " bytes";
  }
}

TEST(MalformedTest, ElementBudgetBoundsAWholeMessage) {
  // Each array alone is within the limits; together they exceed the budget.
  DecodeLimits limits;
  // The first array's 6 elements fit in 10; the second brings the total to 12.
  limits.max_array_elements_total = 10;
  std::string bytes =
      FromHex("86 06000000" + Repeat("00000000", 6) + "86 06000000" + Repeat("00000000", 6));
  // One reader serves both decodes, since the running total has to carry over from the first
  // array. A new reader for the second would let it pass.
  BinaryReader r(bytes, limits);
  Variant first, second;
  ASSERT_TRUE(Decode(r, &first).ok());
  Status s = Decode(r, &second);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StatusCodeOf(s.error()), kBadEncodingLimitsExceeded);
}

// Pins the depth limit from both sides: exactly max_depth levels decode, one more fails.
TEST(MalformedTest, NestingWithinTheLimitDecodes) {
  DecodeLimits limits;
  limits.max_depth = 8;
  // Seven variant arrays around one Int16: eight levels.
  std::string ok = FromHex(Repeat("98 01000000", 7) + "04 0700");
  BinaryReader r(ok, limits);
  Variant v;
  ASSERT_TRUE(Decode(r, &v).ok());
  // Eight arrays plus the Int16 variant inside make nine levels, one over the limit of 8.
  std::string too_deep = FromHex(Repeat("98 01000000", 8) + "04 0700");
  BinaryReader r2(too_deep, limits);
  EXPECT_FALSE(Decode(r2, &v).ok());
}

// A length of -1 (ffffffff) means null and is valid, unlike the -2 and -5 refused in the table
// above.
TEST(MalformedTest, NullStringsAndArraysReadAsEmpty) {
  std::string bytes = FromHex("ffffffff ffffffff");
  BinaryReader r(bytes);
  EXPECT_EQ(*r.ReadString(), "");
  // Filled beforehand to show that decoding a null array clears the target instead of leaving old
  // elements in it.
  std::vector<std::string> items{"stale"};
  ASSERT_TRUE(DecodeArray(r, &items).ok());
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace fl::opcua
