// The byte-exact JSON form of points, its read-back, the log text form and the
// storage signature and key.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "point/feeding_point.h"
#include "point/float_text.h"
#include "point/json_writer.h"
#include "point/point_json.h"
#include "point/point_key.h"
#include "point/point_text.h"

namespace fl::point {
namespace {

using namespace std::chrono;

const SystemTime kFirstOfMay = sys_days{year{2024} / 5 / 1} + hours(12) + minutes(34) + seconds(56);

// The feeding of 57 into R2 by Feeder3, with no source, liquid 0 and an
// unnamed material.
feeding::LogFeeding ExampleFeeding() {
  feeding::LogFeeding f;
  f.amount = 57;
  f.destination_name = "R2";
  f.feeder_name = "Feeder3";
  f.material_id = 42;
  return f;
}

std::string Json(const DataPoint& point) {
  Result<std::string> json = EncodePoint(point);
  EXPECT_TRUE(json.ok()) << json.error().message();
  return json.ok() ? json.value() : "";
}

TEST(FeedingPointTest, ExamplesComeOutByteForByte) {
  feeding::LogFeeding with_source = ExampleFeeding();
  with_source.source_name = "R3";
  with_source.liquid_volume = 300;

  EXPECT_EQ(
      Json(FeedingPoint(ExampleFeeding(), "unknown", kFirstOfMay)),
      R"({"measurement":"logFeeding","time":"2024-05-01T12:34:56Z","value":57,"tagkey":"","tagvalue":"",)"
      R"("tags":{"destinationName":"R2","feederName":"Feeder3","substrateName":"unknown"},)"
      R"("fields":{"liquidVolume":0}})");
  EXPECT_EQ(
      Json(FeedingPoint(with_source, "Grass_silage", kFirstOfMay)),
      R"({"measurement":"logFeeding","time":"2024-05-01T12:34:56Z","value":57,"tagkey":"","tagvalue":"",)"
      R"("tags":{"destinationName":"R2","feederName":"Feeder3","sourceName":"R3","substrateName":"Grass_silage"},)"
      R"("fields":{"liquidVolume":300}})");
  EXPECT_EQ(
      PointsText({FeedingPoint(ExampleFeeding(), "unknown", kFirstOfMay)}),
      "[{logFeeding 2024-05-01T12:34:56Z 57   "
      "map[destinationName:R2 feederName:Feeder3 substrateName:unknown] map[liquidVolume:0]}]");
}

TEST(FeedingPointTest, ContentFollowsTheFeeding) {
  feeding::LogFeeding f;
  f.amount = -5;
  f.liquid_volume = -7;
  EXPECT_EQ(
      Json(FeedingPoint(f, "unknown", kFirstOfMay + milliseconds(999))),
      R"({"measurement":"logFeeding","time":"2024-05-01T12:34:56Z","value":-5,"tagkey":"","tagvalue":"",)"
      R"("tags":{"destinationName":"","feederName":"","substrateName":"unknown"},"fields":{"liquidVolume":-7}})");

  f.amount = std::numeric_limits<int32_t>::max();
  f.destination_name = "R&D";
  DataPoint big = FeedingPoint(f, "x", kFirstOfMay);
  EXPECT_NE(Json(big).find(R"("value":2147483647,)"), std::string::npos);
  EXPECT_NE(Json(big).find(R"("destinationName":"R\u0026D")"), std::string::npos);
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsonWriterTest, StringsAreEscapedExactly) {
  const StringCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"solidus, DEL and other text as is", "/\x7f\u00e4\u20ac\U0001F600",
       "\"/\x7f\u00e4\u20ac\U0001F600\""},
      {"valid U+FFFD as is", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const StringCase& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(JsonWriterTest, NumbersAreShortestWithExponentOnlyAtTheExtremes) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {57, "57"},
      {-5, "-5"},
      {0, "0"},
      {-0.0, "-0"},
      {2147483647, "2147483647"},
      {-2147483648.0, "-2147483648"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e300, "-1.25e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.in).ok());
    EXPECT_EQ(out, c.out) << c.in;
  }
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    Status status = AppendJsonNumber(out, bad);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message().rfind("json: unsupported value: ", 0), 0u) << status.message();
  }
}

TEST(PointJsonTest, MembersAreLeftOutOnlyWhereAllowed) {
  DataPoint bare;
  bare.time = "t";
  EXPECT_EQ(Json(bare), R"({"time":"t","value":0,"tagkey":"","tagvalue":""})");

  DataPoint empty_maps = bare;
  empty_maps.fields = PointFields{};
  EXPECT_EQ(Json(empty_maps), R"({"time":"t","value":0,"tagkey":"","tagvalue":""})");

  DataPoint any_json = bare;
  any_json.measurement = "m";
  any_json.tag_key = "k";
  any_json.tag_value = "v";
  any_json.tags = {{"b", "2"}, {"B", "1"}, {"\xc3\xa4", "3"}};
  any_json.fields = PointFields{{"n", nullptr},
                                {"list", nlohmann::json::array({1, "a<", true})},
                                {"obj", nlohmann::json{{"z", -1}, {"a", 0.5}}}};
  EXPECT_EQ(Json(any_json),
            R"({"measurement":"m","time":"t","value":0,"tagkey":"k","tagvalue":"v",)"
            R"("tags":{"B":"1","b":"2","ä":"3"},)"
            R"("fields":{"list":[1,"a\u003c",true],"n":null,"obj":{"a":0.5,"z":-1}}})");

  DataPoint not_finite = bare;
  not_finite.value = std::nan("");
  EXPECT_FALSE(EncodePoint(not_finite).ok());
  EXPECT_FALSE(EncodePoints({bare, not_finite}).ok());
}

TEST(PointJsonTest, ListsAreCompactArrays) {
  DataPoint a, b;
  a.time = "a";
  b.time = "b";
  EXPECT_EQ(EncodePoints({}).value(), "[]");
  EXPECT_EQ(
      EncodePoints({a, b}).value(),
      R"([{"time":"a","value":0,"tagkey":"","tagvalue":""},{"time":"b","value":0,"tagkey":"","tagvalue":""}])");
}

TEST(PointJsonTest, WriteReadWriteGivesTheSameText) {
  feeding::LogFeeding odd = ExampleFeeding();
  odd.amount = std::numeric_limits<int32_t>::min();
  odd.liquid_volume = std::numeric_limits<int32_t>::max();
  odd.source_name = "Tank \"1\" <\\> \u2028 \t/\u00fc";
  DataPoint fancy;
  fancy.time = "t";
  fancy.value = 0.1;
  fancy.fields =
      PointFields{{"deep", nlohmann::json{{"x", nlohmann::json::array({1, nullptr, "s"})}}}};

  for (const DataPoint& point : {FeedingPoint(ExampleFeeding(), "unknown", kFirstOfMay),
                                 FeedingPoint(odd, "Grass_silage", kFirstOfMay), fancy}) {
    const std::string first = Json(point);
    Result<DataPoint> back = DecodePoint(first);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, point);
    EXPECT_EQ(Json(*back), first);
    EXPECT_EQ(PointStorageKey(*back), PointStorageKey(point));
  }
}

TEST(PointJsonTest, ReadingBackMakesNumbersDoublesAndIgnoresOtherMembers) {
  Result<DataPoint> point = DecodePoint(
      R"({"other":{"x":1},"value":1234567,"time":null,"Measurement":"ignored","tags":{"a":null},)"
      R"("fields":{"liquidVolume":300,"list":[2]}})");
  ASSERT_TRUE(point.ok()) << point.error().message();
  EXPECT_EQ(point->measurement, "");
  EXPECT_EQ(point->value, 1234567);
  EXPECT_EQ(point->tags, (PointTags{{"a", ""}}));
  ASSERT_TRUE(point->fields.has_value());
  EXPECT_TRUE(point->fields->at("liquidVolume").is_number_float());
  EXPECT_TRUE(point->fields->at("list")[0].is_number_float());
  // Read-back numbers print in the default float form in the log line.
  EXPECT_EQ(PointsText({*point}),
            "[{ "
            " 1.234567e+06   map[a:] map[liquidVolume:300 list:[2]]}]");

  EXPECT_FALSE(DecodePoint(R"({"time":"t"})")->fields.has_value());
}

TEST(PointJsonTest, UndecodableTextsAreErrors) {
  for (const char* text :
       {"", "not json", "[]", "null", R"({"value":"57"})", R"({"time":5})", R"({"tags":{"a":1}})",
        R"({"tags":[]})", R"({"fields":"x"})", R"({"value":1e999})", R"({"time":"t"} trailing)"}) {
    Result<DataPoint> point = DecodePoint(text);
    ASSERT_FALSE(point.ok()) << text;
    EXPECT_EQ(point.error().message().rfind("decoding point: ", 0), 0u) << point.error().message();
  }
}

TEST(PointTextTest, ValuesUseTheDefaultFloatForm) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {57, "57"},
      {-5, "-5"},
      {0, "0"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e6, "-2.5e+06"},
      {2147483647, "2.147483647e+09"},
      {0.25, "0.25"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestText(c.in), c.out) << c.in;
}

TEST(PointTextTest, ListsAndMaps) {
  feeding::LogFeeding f = ExampleFeeding();
  f.amount = 1234567;
  f.source_name = "R3";
  f.liquid_volume = 1000000;
  DataPoint p = FeedingPoint(f, "Grass_silage", kFirstOfMay);
  DataPoint q;
  q.fields = PointFields{{"b", true}, {"n", nullptr}, {"o", nlohmann::json{{"k", "v"}}}, {"s", ""}};
  EXPECT_EQ(PointsText({}), "[]");
  EXPECT_EQ(PointsText({p, q}),
            "[{logFeeding 2024-05-01T12:34:56Z 1.234567e+06   "
            "map[destinationName:R2 feederName:Feeder3 sourceName:R3 substrateName:Grass_silage] "
            "map[liquidVolume:1000000]} "
            "{  0   map[] map[b:true n:<nil> o:map[k:v] s:]}]");
  // The upload carries the amount in plain digits.
  EXPECT_NE(Json(p).find(R"("value":1234567,)"), std::string::npos);
}

TEST(PointKeyTest, ExamplePointKey) {
  DataPoint point = FeedingPoint(ExampleFeeding(), "unknown", kFirstOfMay);
  EXPECT_EQ(PointSignature(point),
            "logFeeding|2024-05-01T12:34:56Z|57.000000|||"
            "destinationName=R2,feederName=Feeder3,substrateName=unknown|{\"liquidVolume\":0}");
  EXPECT_EQ(PointStorageKey(point), "79ff0dcffbb7d19f73e85c473848a3052497f378");
}

TEST(PointKeyTest, SignatureParts) {
  DataPoint p;
  p.value = -5;
  p.tags = {{"a", "x"}, {"a!", "y"}};  // "a!=y" sorts before "a=x"
  EXPECT_EQ(PointSignature(p), "||-5.000000|||a!=y,a=x|null");
  p.fields = PointFields{};
  p.value = 0.1234567;
  EXPECT_EQ(PointSignature(p), "||0.123457|||a!=y,a=x|{}");
  p.fields = PointFields{{"bad", std::nan("")}};
  EXPECT_EQ(PointSignature(p), "||0.123457|||a!=y,a=x|");
  EXPECT_EQ(FixedSixText(1e21), "1000000000000000000000.000000");
}

}  // namespace
}  // namespace fl::point
