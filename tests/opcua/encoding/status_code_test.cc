/*
 * Checks how OPC UA status codes are turned into text, names and shared Error values, and how a
 * code is found again in a chain of wrapped errors. The first tests cover the lookup by number and
 * the split into good and bad codes. The later ones cover the mapping from code to error kind,
 * which callers can use to tell a lost link from a real answer, and the rule that wrapping keeps
 * both code and kind.
 */
#include "opcua/encoding/status_code.h"

#include <gtest/gtest.h>

namespace fl::opcua {
namespace {

TEST(StatusCodeTest, Text) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {kGood, "The operation succeeded. Good (0x0)"},
      {kBad, "The operation failed. Bad (0x80000000)"},
      {kBadTimeout, "The operation timed out. BadTimeout (0x800A0000)"},
      {kBadNotWritable,
       "The access level does not allow writing to the Node. BadNotWritable (0x803B0000)"},
      {kBadTypeMismatch,
       "The value supplied for the attribute is not of the same type as the attribute's value. "
       "BadTypeMismatch (0x80740000)"},
      // Info bits in the low half: the name still resolves, the hex shows them.
      {0x803B0400,
       "The access level does not allow writing to the Node. BadNotWritable (0x803B0400)"},
      // Names with an underscore and descriptions with commas come through whole.
      {0x81190000,
       "It is delivered with a Variable value when Variable has changed but the value is not "
       "legal. "
       "BadEdited_OutOfRange (0x81190000)"},
      {0x80AB0000, "One or more arguments are invalid. BadInvalidArgument (0x80AB0000)"},
      // Unknown codes.
      {0x80FF0000, "0x80FF0000"},
      {0x00000001 | 0x7FFF0000, "0x7FFF0001"},
  };
  // A known code gives description, name and hex; an unknown one gives the hex alone. The lookup
  // ignores the low 16 bits, so 0x803B0400 finds the entry for 0x803B0000 while the hex keeps the
  // 0400.
  for (const auto& c : cases) EXPECT_EQ(StatusCodeText(c.code), c.text);
}

TEST(StatusCodeTest, ConstantsMatchTheTable) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {kBadTimeout, "BadTimeout"},
      {kBadTypeMismatch, "BadTypeMismatch"},
      {kBadNotWritable, "BadNotWritable"},
      {kBadSessionIdInvalid, "BadSessionIdInvalid"},
      {kBadSessionClosed, "BadSessionClosed"},
      {kBadSecureChannelClosed, "BadSecureChannelClosed"},
      {kBadConnectionClosed, "BadConnectionClosed"},
      {kBadServiceUnsupported, "BadServiceUnsupported"},
      {kBadTooManyPublishRequests, "BadTooManyPublishRequests"},
      {kBadNodeIdUnknown, "BadNodeIdUnknown"},
      {kBadUserAccessDenied, "BadUserAccessDenied"},
      {kBadSubscriptionIdInvalid, "BadSubscriptionIdInvalid"},
      {kBadNoSubscription, "BadNoSubscription"},
      {kBadDecodingError, "BadDecodingError"},
      {kBadEncodingLimitsExceeded, "BadEncodingLimitsExceeded"},
      {kBadResponseTooLarge, "BadResponseTooLarge"},
      {kBadRequestTooLarge, "BadRequestTooLarge"},
      {kBadSequenceNumberInvalid, "BadSequenceNumberInvalid"},
      {kBadSecureChannelTokenUnknown, "BadSecureChannelTokenUnknown"},
      {kBadTcpMessageTooLarge, "BadTcpMessageTooLarge"},
  };
  // Ties each constant to the table through its name, so a mistyped number shows up as a wrong or
  // missing name.
  for (const auto& c : cases) EXPECT_EQ(StatusCodeName(c.code), c.name);
}

TEST(StatusCodeTest, ClassesAndErrors) {
  EXPECT_TRUE(IsGood(kGood));
  EXPECT_TRUE(IsBad(kBadTimeout));
  // The top two bits are 01 here, the uncertain class, which is neither good nor bad. Testing for
  // "not bad" is therefore not the same as IsGood.
  EXPECT_FALSE(IsGood(0x40920000));
  Error e = StatusError(kBadTimeout);
  EXPECT_EQ(StatusCodeOf(e), kBadTimeout);
  EXPECT_EQ(e.message(), "The operation timed out. BadTimeout (0x800A0000)");
}

// A lost link, a session the server dropped or no answer in time may work
// again once the session is back; an answer the server gave will not.
TEST(StatusCodeTest, LinkFailuresAreUnavailable) {
  for (uint32_t code : {kBadServerNotConnected, kBadTimeout, kBadRequestTimeout,
                        kBadConnectionClosed, kBadSecureChannelClosed, kBadSessionIdInvalid,
                        kBadSessionClosed, kBadSessionNotActivated, kBadShutdown}) {
    EXPECT_TRUE(StatusError(code).IsUnavailable()) << StatusCodeText(code);
    // Neither a custom message nor a wrapper around the error may change its kind.
    EXPECT_TRUE(Error::Wrap("read: ", StatusError(code, "lost")).IsUnavailable());
  }
  for (uint32_t code : {kBad, kBadNodeIdUnknown, kBadUserAccessDenied, kBadTypeMismatch,
                        kBadNotWritable, kBadDecodingError, kBadTooManySessions}) {
    EXPECT_EQ(StatusError(code).kind(), ErrorKind::kOther) << StatusCodeText(code);
  }
  // A given message replaces the generated text entirely; name and hex are not appended.
  EXPECT_EQ(StatusError(kBadTimeout, "timed out waiting to send").message(),
            "timed out waiting to send");
}

// The status code is the OPC UA layer's detail of the shared Error: the
// nearest code along the causes counts.
TEST(StatusCodeOfTest, TheNearestCodeAlongTheCausesCounts) {
  Error root = ErrorWithCode(0x80340000u, "node unknown");
  // The wrappers carry no code of their own, so the search passes through two of them to reach the
  // root.
  Error outer = Error::Wrap("handshake: ", Error::Wrap("read: ", root));
  EXPECT_EQ(StatusCodeOf(outer), 0x80340000u);
  Error recoded = Error::Wrap("x: ", ErrorWithCode(1, "inner"));
  EXPECT_EQ(StatusCodeOf(ErrorWithCode(2, "outer")), 2u);
  EXPECT_EQ(StatusCodeOf(recoded), 1u);
  // Without any code the answer is 0, the same number as kGood, so it must not be read as success.
  EXPECT_EQ(StatusCodeOf(Error("plain")), 0u);
  Result<int> error = ErrorWithCode(7, "bad");
  EXPECT_EQ(StatusCodeOf(error.status().error()), 7u);
  // ErrorWithCode takes the kind from its caller, even for a timeout, whereas StatusError derives
  // it from the code.
  EXPECT_EQ(ErrorWithCode(kBadTimeout, ErrorKind::kRefused, "x").kind(), ErrorKind::kRefused);
  EXPECT_EQ(StatusError(kBadTimeout, "x").kind(), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace fl::opcua
