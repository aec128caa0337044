/*
 * Checks the text of log lines byte by byte. AppendValue is tested first, since it decides whether
 * a value stands bare or in quotes and how unusual characters are escaped. Whole lines follow, in
 * both time layouts, and last the names of the levels. The expected times assume Central European
 * time, which a TzScope sets for the line test.
 */
#include "log/text_formatter.h"

#include <gtest/gtest.h>

#include "log/tz_scope.h"

namespace fl::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SystemTime At(int64_t unix_seconds) { return SystemTime(seconds(unix_seconds)); }

TEST(AppendValueTest, BareOrQuotedWithEscapes) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"Tarvo-API", "Tarvo-API"},
      {"a.b_c/d@e^f+g-0123456789", "a.b_c/d@e^f+g-0123456789"},
      {"", ""},
      {"Substrate list updated", R"("Substrate list updated")"},
      {"key=value", R"("key=value")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\temp)", R"("C:\\temp")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"Done\n", R"("Done\n")"},  // a message that ends in a newline
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"Grüße, 東京 😀", "\"Grüße, 東京 😀\""},         // printable non-ASCII stays
      {"\xff", R"("\xff")"},                          // never valid in UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong encoding of '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},                   // space other than U+0020
      {"\xe2\x80\x8b", R"("\u200b")"},          // format character
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format character above the BMP
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // non-character
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.written) << "value: " << c.value;
  }
}

TEST(TextFormatterTest, LineLayout) {
  TzScope tz(kCentralEurope);
  // The 789 ms must vanish and not round up: the line shows 10:00:00.
  const SystemTime summer = At(1715673600) + milliseconds(789);  // 2024-05-14T08:00:00.789Z
  const struct {
    TimeLayout layout;
    Entry entry;
    // Fields are ordered by byte value, so "Status" with its capital comes before "amount". An
    // empty message leaves out msg= altogether, while an empty field keeps its name and the equals
    // sign.
    std::string line;
  } cases[] = {
      {TimeLayout::kRfc1123Z,
       {summer, Level::kInfo, "Substrate list updated", {}},
       "time=\"Tue, 14 May 2024 10:00:00 +0200\" level=info msg=\"Substrate list updated\"\n"},
      {TimeLayout::kRfc1123Z,
       {At(1704585600),
        Level::kWarning,
        "Upload failed",  // 2024-01-07T00:00:00Z, a Sunday
        {{"zeta", "z"},
         {"message", "Tarvo-API"},
         {"amount", "12"},
         {"Status", "401 Unauthorized"}}},
       "time=\"Sun, 07 Jan 2024 01:00:00 +0100\" level=warning msg=\"Upload failed\" "
       "Status=\"401 Unauthorized\" amount=12 message=Tarvo-API zeta=z\n"},
      {TimeLayout::kRfc1123Z,
       {summer, Level::kError, "", {{"empty", ""}}},
       "time=\"Tue, 14 May 2024 10:00:00 +0200\" level=error empty=\n"},
      {TimeLayout::kRfc3339,
       {summer, Level::kTrace, "Test-Mode enabled!", {}},
       "time=\"2024-05-14T10:00:00+02:00\" level=trace msg=\"Test-Mode enabled!\"\n"},
  };
  for (const auto& c : cases) {
    // The expected line includes the final newline, so the formatter ends the line and its caller
    // need not.
    EXPECT_EQ(TextFormatter(c.layout).Format(c.entry), c.line);
  }
}

TEST(TextFormatterTest, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

}  // namespace
}  // namespace fl::log
