#include "log/error_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace fl::log {
namespace {

TEST(ErrorEventTest, EnvelopeHoldsOneEventItemWithTheContext) {
  const SystemTime time = SystemTime(std::chrono::milliseconds(1715673600123));
  ErrorEvent event{time,
                   "warning",
                   "Upload failed: bad \xff byte",
                   {{"amount", "12"}, {"message", "Tarvo-API"}}};
  EventContext context{
      {{"organisation", "acme"}}, "tarvo-feeding-logger-service", "1.0.0", "production"};
  const std::string id = EventId(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  EXPECT_EQ(id,
            "0123456789ab4def"
            "bedcba9876543210");  // version 4, RFC 4122 variant

  std::vector<std::string> lines =
      Split(EncodeEnvelope(event, context, id, time + std::chrono::seconds(2)), '\n');
  ASSERT_EQ(lines.size(), 4u);  // header, item header, payload, and the final newline
  EXPECT_EQ(lines[3], "");
  auto header = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(header, nlohmann::json({{"event_id", id}, {"sent_at", "2024-05-14T08:00:02.123Z"}}));
  auto item = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(item, nlohmann::json({{"type", "event"}, {"length", lines[2].size()}}));

  auto payload = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(payload["event_id"], id);
  EXPECT_EQ(payload["timestamp"], "2024-05-14T08:00:00.123Z");
  EXPECT_EQ(payload["level"], "warning");
  EXPECT_EQ(payload["message"]["formatted"], "Upload failed: bad \xef\xbf\xbd byte");  // U+FFFD
  EXPECT_EQ(payload["extra"], nlohmann::json({{"amount", "12"}, {"message", "Tarvo-API"}}));
  EXPECT_EQ(payload["tags"], nlohmann::json({{"organisation", "acme"}}));
  EXPECT_EQ(payload["server_name"], "tarvo-feeding-logger-service");
  EXPECT_EQ(payload["release"], "1.0.0");
  EXPECT_EQ(payload["environment"], "production");
}

}  // namespace
}  // namespace fl::log
