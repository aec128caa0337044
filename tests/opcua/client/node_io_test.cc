// Node reads and writes over a scripted Attribute service, and the typed
// extraction of read results.
#include "opcua/client/node_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intake/plc_options.h"
#include "opcua/encoding/status_code.h"
#include "testing/log_capture.h"

namespace fl::opcua {
namespace {

using log::Level;

// Records what is sent and answers with a scripted outcome.
class FakeServices : public AttributeServices {
 public:
  // Left unset, this is an empty std::function, and calling it throws std::bad_function_call. A
  // test that expects no request can therefore leave the script empty.
  std::function<Result<ReadResponse>(const ReadRequest&)> on_read;
  std::function<Result<WriteResponse>(const WriteRequest&)> on_write;
  // Copies of the requests in call order. A test checks both how many were sent and what each one
  // held.
  std::vector<ReadRequest> reads;
  std::vector<WriteRequest> writes;

  Result<ReadResponse> Read(ReadRequest request) override {
    // Recorded before the script runs, so a request whose answer is an error still counts as sent.
    reads.push_back(request);
    return on_read(request);
  }
  Result<WriteResponse> Write(WriteRequest request) override {
    writes.push_back(request);
    return on_write(request);
  }
};

// Builds one result as a server would return it. Status and value are independent here, so a test
// can pair a bad status with a value that is still present. The time stamps are not set.
DataValue Value(Variant v, uint32_t status = kGood) {
  DataValue d;
  d.value = std::move(v);
  d.status = status;
  return d;
}

// A failed read result has a status but an empty Variant, so extraction finds no value in it.
DataValue Bad(uint32_t status) { return Value(Variant(), status); }

// The inner double quotes belong to the string identifier itself. Parsing has to keep them, as the
// NodeId::String expectations below show.
const std::string kAmount = "ns=3;s=\"LogFeedingData\".\"amount\"";
const std::string kStatus = "ns=3;s=\"LogFeedingData\".\"requestStatus\"";

TEST(ReadNodeValuesTest, SendsOneRequestForAllNodesInOrder) {
  FakeServices fake;
  fake.on_read = [](const ReadRequest& r) {
    ReadResponse response;
    for (size_t i = 0; i < r.nodes_to_read.size(); ++i) {
      // Each result holds the position of its node in the request, so a value of 3 at index 3
      // shows that the order was kept in both directions.
      response.results.push_back(Value(Variant(int32_t(i))));
    }
    return response;
  };
  Result<std::vector<DataValue>> values = ReadNodeValues(
      fake, {kAmount, "i=2258", "ns=2;g=C496578A-0DFE-4B8F-870A-745238C6AEAE", "ns=1;b=AQID"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  ASSERT_EQ(values->size(), 4u);
  EXPECT_EQ((*values)[3].value, Variant(int32_t{3}));

  ASSERT_EQ(fake.reads.size(), 1u);
  const ReadRequest& sent = fake.reads[0];
  // Zero asks the server for a current value rather than one it has cached.
  EXPECT_EQ(sent.max_age, 0);
  EXPECT_EQ(sent.timestamps_to_return, TimestampsToReturn::kBoth);
  ASSERT_EQ(sent.nodes_to_read.size(), 4u);
  EXPECT_EQ(sent.nodes_to_read[0].node_id, NodeId::String(3, "\"LogFeedingData\".\"amount\""));
  // The text "i=2258" has no ns= part, which means namespace 0.
  EXPECT_EQ(sent.nodes_to_read[1].node_id, NodeId::Numeric(0, 2258));
  // A b= identifier is base64 text and is compared as raw bytes: AQID becomes the three bytes 01
  // 02 03.
  EXPECT_EQ(sent.nodes_to_read[3].node_id, NodeId::Opaque(1, std::string("\x01\x02\x03", 3)));
  for (const ReadValueId& item : sent.nodes_to_read) {
    EXPECT_EQ(item.attribute_id, 13u);
    EXPECT_EQ(item.index_range, "");
    EXPECT_EQ(item.data_encoding, QualifiedName());
  }
}

// The cases follow the stages of a read: parsing the node ids, the service call, the number of
// results, then the status of the first result. In the first case a valid id comes before the bad
// one and still nothing is sent, so parsing finishes for the whole list before the request goes
// out.
TEST(ReadNodeValuesTest, Failures) {
  const struct {
    const char* name;
    std::vector<std::string> nodes;
    std::function<Result<ReadResponse>(const ReadRequest&)> answer;
    // False goes with a null answer: if a request were sent after all, the empty function would
    // throw.
    bool sent;
    uint32_t code;  // of the error
    const char* message_part;
  } cases[] = {
      {"unparsable node id, nothing sent", {kAmount, "ns=3;x=1"}, nullptr, false, 0, ""},
      {"service error passed on",
       {kAmount},
       [](const ReadRequest&) -> Result<ReadResponse> { return StatusError(kBadTimeout); },
       true,
       kBadTimeout,
       "BadTimeout (0x800A0000)"},
      {"no result at all",
       {kAmount},
       [](const ReadRequest&) -> Result<ReadResponse> { return ReadResponse(); },
       true,
       kBadUnknownResponse,
       "0 results for 1 nodes"},
      {"fewer results than nodes",
       {kAmount, kStatus},
       [](const ReadRequest&) -> Result<ReadResponse> {
         // The single result is good, yet the whole read fails. Callers pick values by position,
         // so a short answer can't be matched to the nodes asked for.
         ReadResponse r;
         r.results = {Value(Variant(int32_t{5}))};
         return r;
       },
       true,
       kBadUnknownResponse,
       "1 results for 2 nodes"},
      {"first result bad although the others are good",
       {kAmount, kStatus},
       [](const ReadRequest&) -> Result<ReadResponse> {
         // Only the position of the bad result matters. The same status further down the list
         // leaves the read successful, as LaterBadResultsArePassedOn shows.
         ReadResponse r;
         r.results = {Bad(kBadNodeIdUnknown), Value(Variant(uint16_t{10}))};
         return r;
       },
       true,
       kBadNodeIdUnknown,
       "BadNodeIdUnknown (0x80340000)"},
      {"empty list: the server's refusal",
       {},
       [](const ReadRequest&) -> Result<ReadResponse> { return StatusError(kBadNothingToDo); },
       true,
       kBadNothingToDo,
       "BadNothingToDo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    fake.on_read = c.answer;
    Result<std::vector<DataValue>> values = ReadNodeValues(fake, c.nodes);
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(fake.reads.size(), c.sent ? 1u : 0u);
    // A parse failure happens before any service call, so its status code is not checked.
    if (c.sent) {
      EXPECT_EQ(StatusCodeOf(values.error()), c.code);
    }
    // An empty message_part is found at position 0 of any text, so that case accepts whatever
    // message the parser gives.
    EXPECT_NE(values.error().message().find(c.message_part), std::string::npos)
        << values.error().message();
  }
}

TEST(ReadNodeValuesTest, LaterBadResultsArePassedOn) {
  FakeServices fake;
  fake.on_read = [](const ReadRequest&) {
    ReadResponse r;
    // The bad result is third of four. The read succeeds and the caller meets the problem only
    // when it extracts index 2.
    r.results = {Value(Variant(int16_t{4})), Value(Variant(int32_t{1500})), Bad(kBadNodeIdUnknown),
                 Value(Variant(std::string("F")))};
    return r;
  };
  Result<std::vector<DataValue>> values = ReadNodeValues(fake, {"i=1", "i=2", "i=3", "i=4"});
  ASSERT_TRUE(values.ok());
  EXPECT_EQ((*values)[2].status, kBadNodeIdUnknown);
  // The result has no value, so extraction reports it as empty, while the error still carries the
  // status the server gave for that node.
  Result<std::string> empty = ValueAt<std::string>(*values, 2, "DestinationName");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty OPC UA value for DestinationName");
  EXPECT_EQ(StatusCodeOf(empty.error()), kBadNodeIdUnknown);  // named by the handshake's log
}

struct WriteCase {
  const char* name;
  std::string node;
  std::function<Result<WriteResponse>(const WriteRequest&)> answer;
  uint32_t want_status;  // when there is no error
  bool want_error;
  // The complete expected log in order; an extra, missing or reordered line fails the case.
  std::vector<std::pair<Level, std::string>> want_log;
};

TEST(WriteNodeValueTest, OutcomesAndLogLines) {
  // Expected in each case that gets past parsing, including those where the service call then
  // fails.
  const std::string debug_line =
      "Writing Node: ns=3;s=\"LogFeedingData\".\"requestStatus\", Value: 20";
  // The returned lambda copies the codes because it is called long after this helper has returned.
  auto results = [](std::vector<StatusCode> codes) {
    return [codes](const WriteRequest&) -> Result<WriteResponse> {
      WriteResponse r;
      r.results = codes;
      return r;
    };
  };
  const WriteCase cases[] = {
      {"accepted",
       kStatus,
       results({StatusCode{kGood}}),
       kGood,
       false,
       {{Level::kDebug, debug_line}}},
      {"refused by the server: its status, no error",
       kStatus,
       results({StatusCode{kBadNotWritable}}),
       kBadNotWritable,
       false,
       {{Level::kDebug, debug_line},
        {Level::kWarning,
         "Write OPCUA Value failed with status: " + StatusCodeText(kBadNotWritable)}}},
      {"unparsable node id: nothing sent, nothing logged", "ns=x;i=1", nullptr, 0, true, {}},
      {"service failure",
       kStatus,
       [](const WriteRequest&) -> Result<WriteResponse> { return StatusError(kBadTimeout); },
       0,
       true,
       {{Level::kDebug, debug_line},
        {Level::kWarning, "Write OPCUA Value failed: " + StatusCodeText(kBadTimeout)}}},
      {"answer without a result",
       kStatus,
       results({}),
       0,
       true,
       {{Level::kDebug, debug_line},
        {Level::kWarning, "Write OPCUA Value failed: write returned no result"}}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier lines out of the comparison. It has to exist
    // before the write and needs debug level, or the "Writing Node" line would be absent.
    testing::LogCapture log(log::Level::kDebug);
    FakeServices fake;
    fake.on_write = c.answer;
    Result<uint32_t> written =
        WriteNodeValue(fake, c.node, Variant(uint16_t{20}), intake::ServiceClientLog());
    // A refusal by the server is not an error here: written holds the bad status. An error means
    // that no status for the node was obtained.
    EXPECT_EQ(!written.ok(), c.want_error);
    if (written.ok()) {
      EXPECT_EQ(*written, c.want_status);
    }
    EXPECT_EQ(log.LevelsAndMessages(), c.want_log);
    // A case without an answer is one where nothing may be sent.
    EXPECT_EQ(fake.writes.size(), c.answer ? 1u : 0u);
  }
}

TEST(WriteNodeValueTest, SendsTheValueAndNothingElse) {
  FakeServices fake;
  fake.on_write = [](const WriteRequest&) {
    WriteResponse r;
    r.results = {StatusCode{kGood}};
    return r;
  };
  (void)WriteNodeValue(fake, kStatus, Variant(uint16_t{30}), intake::ServiceClientLog());
  // These sizes are asserted rather than expected because the lines below index into both vectors.
  ASSERT_EQ(fake.writes.size(), 1u);
  ASSERT_EQ(fake.writes[0].nodes_to_write.size(), 1u);
  const auto& item = fake.writes[0].nodes_to_write[0];
  EXPECT_EQ(item.node_id, NodeId::String(3, "\"LogFeedingData\".\"requestStatus\""));
  EXPECT_EQ(item.attribute_id, 13u);
  EXPECT_EQ(item.index_range, "");
  // Only the value is assigned, so the written item is compared with a DataValue whose other
  // fields are at their defaults.
  DataValue only_value;
  only_value.value = Variant(uint16_t{30});
  EXPECT_EQ(item.value, only_value);
}

TEST(OpcValueTest, TypedExtraction) {
  // The cases refer to these entries by index, so new ones belong at the end. Adding one also
  // moves the "index = length" case, which relies on there being nine entries.
  std::vector<DataValue> values = {
      Value(Variant(int16_t{12})),                  // 0
      Value(Variant(int32_t{1500})),                // 1
      Value(Variant(std::string("Fermenter 1"))),   // 2
      Value(Variant()),                             // 3: no value
      Value(Variant(uint16_t{10})),                 // 4
      Value(Variant(float{1.5f})),                  // 5
      Value(Variant(std::vector<int32_t>{1, 2})),   // 6
      Value(Variant(int32_t{7}), kBadNotReadable),  // 7: status not looked at
      Value(Variant(ByteString{"ab"})),             // 8
  };
  struct Case {
    const char* name;
    // Runs only when the loop calls it, and reads values by reference, so the vector must outlive
    // the table.
    std::function<Result<std::string>()> extract;  // the value or error, as text
    std::string want;
  };
  // Brings results of different types to one text form so that a single table can hold them. An
  // int32 of 1500 becomes "1500", and an error passes through unchanged.
  auto text = [](auto r) -> Result<std::string> {
    if (!r.ok()) return r.error();
    // The choice has to be made at compile time, since std::to_string has no overload for
    // std::string and the other branch would not compile.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
      return *r;
    } else {
      return std::to_string(*r);
    }
  };
  // Extraction demands the exact type: an int16 of 12 is refused as int32 although it would fit. A
  // bad status alone is no obstacle, so entry 7 still yields "7".
  const Case cases[] = {
      {"int16", [&] { return text(ValueAt<int16_t>(values, 0, "MaterialId")); }, "12"},
      {"int32", [&] { return text(ValueAt<int32_t>(values, 1, "Amount")); }, "1500"},
      {"string", [&] { return text(ValueAt<std::string>(values, 2, "DestinationName")); },
       "Fermenter 1"},
      {"bad status, value kept", [&] { return text(ValueAt<int32_t>(values, 7, "LiquidVolume")); },
       "7"},
      {"index -1", [&] { return text(ValueAt<int32_t>(values, -1, "Amount")); },
       "missing OPC UA value for Amount"},
      {"index = length", [&] { return text(ValueAt<int32_t>(values, 9, "Amount")); },
       "missing OPC UA value for Amount"},
      {"no value", [&] { return text(ValueAt<std::string>(values, 3, "FeederName")); },
       "empty OPC UA value for FeederName"},
      {"int32 as text", [&] { return text(ValueAt<std::string>(values, 1, "FeederName")); },
       "unexpected OPC UA type for FeederName: int32"},
      {"int16 as int32: no widening", [&] { return text(ValueAt<int32_t>(values, 0, "Amount")); },
       "unexpected OPC UA type for Amount: int16"},
      {"uint16 as int16", [&] { return text(ValueAt<int16_t>(values, 4, "MaterialId")); },
       "unexpected OPC UA type for MaterialId: uint16"},
      {"float as int32", [&] { return text(ValueAt<int32_t>(values, 5, "Amount")); },
       "unexpected OPC UA type for Amount: float32"},
      {"array as int32", [&] { return text(ValueAt<int32_t>(values, 6, "Amount")); },
       "unexpected OPC UA type for Amount: []int32"},
      {"ByteString as text", [&] { return text(ValueAt<std::string>(values, 8, "SourceName")); },
       "unexpected OPC UA type for SourceName: []uint8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = c.extract();
    // Success and failure share one expected text, so a value where an error was due, or the
    // reverse, shows up as a mismatch.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace fl::opcua
