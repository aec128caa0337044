/*
 * Checks the text form of node ids in both directions. Accepted spellings are parsed, compared
 * with an id built directly, and printed back; rejected ones must produce the exact error text.
 * Opaque ids are written in base64, so that codec gets its own round trip.
 */
#include <gtest/gtest.h>

#include "opcua/encoding/base64.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {
namespace {

// Several spellings can name one id, but printing picks a single form: namespace 0 is dropped,
// guids are upper case without braces, and base64 gets its padding. In "ns=1;s=a;b=c" only the
// first ';' separates, the rest belongs to the string.
TEST(NodeIdTextTest, ParseAndPrint) {
  const struct {
    const char* text;
    NodeId id;
    const char* printed;  // nullptr: the same as text
  } cases[] = {
      {"i=2258", NodeId::Numeric(0, 2258), nullptr},
      {"ns=0;i=2258", NodeId::Numeric(0, 2258), "i=2258"},
      {"ns=3;i=4294967295", NodeId::Numeric(3, 4294967295u), nullptr},
      {"ns=2;s=Tag", NodeId::String(2, "Tag"), nullptr},
      {"ns=3;s=\"LogFeedingData\".\"amount\"", NodeId::String(3, "\"LogFeedingData\".\"amount\""),
       nullptr},
      {"ns=1;s=a;b=c", NodeId::String(1, "a;b=c"), nullptr},
      {"s=", NodeId::String(0, ""), nullptr},
      {"ns=65535;s=x", NodeId::String(65535, "x"), nullptr},
      {"g=72962b91-fa75-4ae6-8d28-b404dc7daf63",
       NodeId::FromGuid(0, *Guid::Parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63")),
       "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ns=4;g={72962B91-FA75-4AE6-8D28-B404DC7DAF63}",
       NodeId::FromGuid(4, *Guid::Parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63")),
       "ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ns=1;b=AQID", NodeId::Opaque(1, "\x01\x02\x03"), nullptr},
      {"b=/w==", NodeId::Opaque(0, "\xff"), nullptr},
      {"b=/w", NodeId::Opaque(0, "\xff"), "b=/w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<NodeId> id = NodeId::Parse(c.text);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(*id == c.id);
    EXPECT_EQ(id->ToString(), c.printed ? c.printed : c.text);
  }
}

// The numeric rows sit just past the range: 4294967296 is one over 32 bits and 65536 one over 16
// bits.
TEST(NodeIdTextTest, ParseErrors) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected i=, s=, g= or b="},
      {"2258", "expected i=, s=, g= or b="},
      {"x=1", "expected i=, s=, g= or b="},
      {"i=", "bad numeric identifier"},
      {"i=-1", "bad numeric identifier"},
      {"i=4294967296", "bad numeric identifier"},
      {"i=12a", "bad numeric identifier"},
      {"ns=3", "missing ';' after the namespace"},
      {"ns=;i=1", "bad namespace index"},
      {"ns=65536;i=1", "bad namespace index"},
      {"ns=x;i=1", "bad namespace index"},
      {"ns=1;", "expected i=, s=, g= or b="},
      {"g=72962B91-FA75-4AE6-8D28", "bad guid"},
      {"g=72962B91-FA75-4AE6-8D28-B404DC7DAF6Z", "bad guid"},
      {"b=A", "bad base64"},
      {"b=A*==", "bad base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<NodeId> id = NodeId::Parse(c.text);
    ASSERT_FALSE(id.ok());
    // Compares the whole message, so the rejected text must be quoted unchanged.
    EXPECT_EQ(id.error().message(), std::string("invalid node id \"") + c.text + "\": " + c.why);
  }
}

// Lengths 0 to 19 meet each remainder modulo 3, and so each padding case.
TEST(NodeIdTextTest, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    // Appended after the check, so the empty string is tested first. The cast keeps the low byte:
    // 200, 237, then 274 becomes 18.
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
}

}  // namespace
}  // namespace fl::opcua
