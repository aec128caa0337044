/*
 * Runs the substrate-list download against a local stub server and checks the request sent, the
 * decoded list, the log lines and the file left in the state directory. FetchSubstrateList covers
 * request and decoding, while SyncSubstrateList adds the comparison with the stored file and the
 * write. Most tests queue an answer on the stub, make the call and then look at the log capture
 * and the file. The fixture shares one account, client, log capture and temporary directory within
 * a test, and on teardown searches the captured log for the bearer token. The last tests stand
 * outside the fixture because they need a TLS server, changed paths or no server at all.
 */
#include "catalogue/sync.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "catalogue/substrate_file.h"
#include "catalogue/test_support.h"
#include "testing/cloud_stub.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace fl::catalogue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using List = std::vector<Substrate>;

// Distinctive enough that finding it as a substring of a log line can only mean the token was
// logged.
constexpr char kToken[] = "s3cret-t0ken";
constexpr char kSubstratePath[] = "/v1/feeding/substrate";

// Points the account at the stub and the state directory at a temporary one, so a sync touches
// nothing outside the test.
class SyncTest : public fl::testing::CloudStubSuite {
 protected:
  void SetUp() override {
    CloudStubSuite::SetUp();
    account_ = {stub_->base_url(), "client-7", kToken};
    paths_.state_dir = dir_.path();
  }

  // Runs after each test on this fixture, so every scenario, failures included, also checks that
  // neither messages nor field values captured by log_ contain the token.
  void TearDown() override {
    for (const auto& e : log_.Entries()) {
      EXPECT_THAT(e.message, Not(HasSubstr(kToken)));
      for (const auto& [k, v] : e.fields) EXPECT_THAT(v, Not(HasSubstr(kToken)));
    }
  }

  // Lets the next substrate-list request get `status` and `body`.
  void Answer(int status, const nlohmann::json& body) {
    // The rule is limited to one use and to the substrate path, so a second request in the same
    // test would not get this answer.
    stub_->Respond(nlohmann::json{
        {"method", "GET"},
        {"pathPrefix", kSubstratePath},
        {"status", status},
        {"body", body},
        {"times", 1}}.dump());
  }
  nlohmann::json Requests() { return nlohmann::json::parse(stub_->Requests()); }
  // Repeats the file name that the sync code appends to state_dir; the two have to stay the same
  // or the file checks look in the wrong place.
  std::string FilePath() const { return dir_ / "substrate_list.csv"; }

  CloudAccount account_;
  testing::LogCapture log_;
  fl::testing::TempDir dir_;
  SystemPaths paths_;
  // One client for the whole test, so that several calls can share a pooled connection.
  fl::net::HttpClient http_;
};

// Base URL and client id go into the request unescaped and unnormalised: the extra slash stays as
// "//", "&x=" starts a second query parameter and "%41" is not turned into "A".
TEST_F(SyncTest, RequestSendsVerbatimUrlAndBearerToken) {
  account_.base_url = stub_->base_url() + "/";
  account_.client_id = "c-1&x=%41";
  // Given without a path, because the doubled slash means the request path does not start with
  // kSubstratePath.
  stub_->Respond(R"({"status":200,"body":[{"id":"1"}]})");
  auto list = FetchSubstrateList(http_, account_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  nlohmann::json requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/v1//feeding/substrate?clientId=c-1&x=%41");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0]["body"], "");
}

// One server answer with the expected list or the exact error text. `logged` is separate from
// `error` because some failures are returned without a log line.
struct AnswerCase {
  const char* name;
  int status;
  nlohmann::json body;  // a string is sent as it stands
  List want;            // when `error` is empty
  std::string error = "";
  std::string logged = "";  // the one line logged, if any
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface instead of TestWithParam, since SyncTest already brings in ::testing::Test
// and a second copy of that base would be ambiguous.
class RequestAnswerTest : public SyncTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RequestAnswerTest, DecodesOrReports) {
  const AnswerCase& c = GetParam();
  Answer(c.status, c.body);
  auto got = FetchSubstrateList(http_, account_);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto entries = log_.Entries();
  if (c.logged.empty()) {
    EXPECT_THAT(log_.Messages(), IsEmpty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, c.logged);
    // A refused status is logged at info level, not as a warning or error.
    EXPECT_EQ(entries[0].level, fl::log::Level::kInfo);
    EXPECT_EQ(entries[0].fields, (fl::log::Fields{{"message", "Tarvo-API"}}));
  }
}

// The returned error starts in lower case, the logged line with a capital, so the two texts are
// compared separately. The trailing space is part of the text: with an empty body the message is
// exactly this prefix.
const char kPrefix[] = "error getting substrate list from Tarvo-API: ";

// Decoding is lenient per field and strict per answer. A member of the wrong type leaves its field
// empty, and an element that is no object gives an entirely empty entry, so [5,{"id":"1"}] still
// has two entries. An answer that is not a JSON array with at least one element is an error
// quoting the raw body, and nothing is logged. For a status other than 200, as in the 401 and 500
// cases, the error names the status, not the body, and one line is logged.
INSTANTIATE_TEST_SUITE_P(
    Answers, RequestAnswerTest,
    ::testing::Values(
        AnswerCase{
            "List",
            200,
            R"([{"id":"1","title":"Maize","titleGerman":"Mais","titleEnglish":"Maize silage"},
                       {"id":"2","title":"Grass","other":true}])"_json,
            {{"1", "Maize", "Mais", "Maize silage"}, {"2", "Grass", "", ""}}},
        AnswerCase{"MemberNamesAnyCase",
                   200,
                   R"([{"ID":"4","Title":"t","TITLEGERMAN":"g","titleenglish":"e"}])"_json,
                   {{"4", "t", "g", "e"}}},
        AnswerCase{"IdAsNumber",
                   200,
                   R"([{"id":7,"title":"a"},{"id":"8","title":"b"}])"_json,
                   {{"", "a", "", ""}, {"8", "b", "", ""}}},
        AnswerCase{"OtherTypesLeaveFieldsEmpty",
                   200,
                   R"([{"id":"1","title":null,"titleGerman":["x"],"titleEnglish":{"a":"b"}}])"_json,
                   {{"1", "", "", ""}}},
        AnswerCase{"ElementNotAnObject",
                   200,
                   R"([5,{"id":"1"}])"_json,
                   {{"", "", "", ""}, {"1", "", "", ""}}},
        AnswerCase{"UnicodeTitles",
                   200,
                   R"([{"id":"1","titleGerman":"Rindergülle \u00e4"}])"_json,
                   {{"1", "", "Rindergülle ä", ""}}},
        AnswerCase{"Unauthorized",
                   401,
                   "no",
                   {},
                   std::string(kPrefix) + "401 Unauthorized",
                   "Error getting substrate list from Tarvo-API: 401 Unauthorized"},
        AnswerCase{"ServerError",
                   500,
                   "[]",
                   {},
                   std::string(kPrefix) + "500 Internal Server Error",
                   "Error getting substrate list from Tarvo-API: 500 Internal Server Error"},
        AnswerCase{"EmptyArray", 200, "[]", {}, std::string(kPrefix) + "[]"},
        AnswerCase{"NotJson",
                   200,
                   "<html>gateway</html>",
                   {},
                   std::string(kPrefix) + "<html>gateway</html>"},
        AnswerCase{"TrailingGarbage",
                   200,
                   R"([{"id":"1"}] x)",
                   {},
                   std::string(kPrefix) + R"([{"id":"1"}] x)"},
        AnswerCase{
            "ObjectNotArray", 200, R"({"id":"1"})", {}, std::string(kPrefix) + R"({"id":"1"})"},
        AnswerCase{"Null", 200, "null", {}, std::string(kPrefix) + "null"},
        AnswerCase{"EmptyBody", 200, "", {}, kPrefix}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncTest, NetworkFailuresAreLoggedAsRequestErrors) {
  // A port with no listener, a port above 65535 and an unclosed IPv6 bracket: refused connection
  // and unusable URL end in the same kind of error. The explicit std::string is needed because a
  // braced list in a range-for has to have a single element type.
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(fl::testing::FreePort()) + "/v1",
        std::string("http://127.0.0.1:99999/v1"), std::string("http://[::1/v1")}) {
    SCOPED_TRACE(base);
    // A capture per address, so the count of one entry below holds for each of them.
    testing::LogCapture log;
    account_.base_url = base;
    auto got = FetchSubstrateList(http_, account_);
    ASSERT_FALSE(got.ok());
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Error creating request: " + got.error().message());
    EXPECT_EQ(entries[0].fields, (fl::log::Fields{{"message", "Tarvo-API"}}));
  }
}

TEST_F(SyncTest, BodyCutShortIsAReadError) {
  // The status is 200, so the failure appears only while the body is read and is logged as a read
  // error, not as a request error.
  stub_->Respond(R"({"status":200,"body":"[{\"id\":\"1\"}","cutBody":true})");
  auto got = FetchSubstrateList(http_, account_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(log_.Messages(), ElementsAre("Error reading body: " + got.error().message()));
}

// Counts the entries of /proc/self/fd, which includes the descriptor opened for the iteration
// itself. That one is present in each count and cancels out when two counts are compared.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Many failed answers in a row reuse one connection and leave no descriptor
// or body behind.
TEST_F(SyncTest, RepeatedServerErrorsLeakNothing) {
  // No "times" here, so the same answer serves the first request and the 500 that follow.
  stub_->Respond(R"({"status":500,"body":"internal"})");
  ASSERT_FALSE(FetchSubstrateList(http_, account_).ok());  // opens the pooled connection
  // Taken after the first request, so the pooled socket is already in the count and reuse keeps
  // the number unchanged.
  const int before = OpenDescriptors();
  for (int i = 0; i < 500; ++i) {
    auto got = SyncSubstrateList(http_, account_, paths_);
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(got.message(), std::string(kPrefix) + "500 Internal Server Error");
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(std::filesystem::exists(FilePath()));
  std::set<int> ports;
  // The stub records the client port of each request. A new connection would normally come from a
  // new port, so a set of size one means that all 501 requests shared one.
  for (const auto& r : Requests()) ports.insert(r["remotePort"].get<int>());
  EXPECT_EQ(ports.size(), 1u);
}

// A failed fetch returns before the file is touched. The exact log check also rules out an
// "updated" or "up to date" line.
TEST_F(SyncTest, RequestErrorLeavesFileAlone) {
  ASSERT_TRUE(WriteCSV(FilePath(), {{"1", "old", "", ""}}).ok());
  const std::string before = fl::testing::ReadFile(FilePath());
  Answer(401, "");
  fl::Status s = SyncSubstrateList(http_, account_, paths_);
  EXPECT_EQ(s.message(), std::string(kPrefix) + "401 Unauthorized");
  EXPECT_EQ(fl::testing::ReadFile(FilePath()), before);
  EXPECT_THAT(log_.Messages(),
              ElementsAre("Error getting substrate list from Tarvo-API: 401 Unauthorized"));
}

// If stat fails, the zeroed struct yields time 0, so a comparison with the planted time stamp
// fails as well.
timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Stored file against fetched list. A case with `writes` false has to supply `file`, because the
// check for an untouched file dereferences it.
struct DecisionCase {
  const char* name;
  std::optional<std::string> file;  // content of the list file; none: no file
  nlohmann::json fetched;
  bool writes;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class SyncDecisionTest : public SyncTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(SyncDecisionTest, WritesOnlyWhenListsDiffer) {
  const DecisionCase& c = GetParam();
  if (c.file) {
    fl::testing::WriteFile(FilePath(), *c.file);
    // An old time stamp, so that any rewrite shows.
    timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Content alone could not reveal a rewrite with identical bytes; the planted modification time
    // can.
    ASSERT_EQ(utimensat(AT_FDCWD, FilePath().c_str(), old_times, 0), 0);
  }
  Answer(200, c.fetched);
  fl::Status s = SyncSubstrateList(http_, account_, paths_);
  ASSERT_TRUE(s.ok()) << s.message();

  List fetched;
  for (const auto& e : c.fetched) {
    // Rebuilds the expected list independently of the decoder. value() supplies the default only
    // for an absent member and throws on a wrong type, so the cases here have to use string
    // members with exactly these names.
    fetched.push_back({e.value("id", ""), e.value("title", ""), e.value("titleGerman", ""),
                       e.value("titleEnglish", "")});
  }
  if (c.writes) {
    EXPECT_THAT(log_.Messages(), ElementsAre("Substrate list updated"));
    auto back = ReadCSV(FilePath());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, fetched);
  } else {
    EXPECT_THAT(log_.Messages(), ElementsAre("Substrate list is up to date"));
    // Compares bytes, not parsed lists, so a file in a different order or with fewer columns has
    // to stay exactly as it was.
    EXPECT_EQ(fl::testing::ReadFile(FilePath()), *c.file);
    EXPECT_EQ(MtimeOf(FilePath()).tv_sec, 1000000000);
  }
  EXPECT_TRUE(log_.Entries()[0].fields.empty());
}

const char kFile[] =
    "id;title;titleGerman;titleEnglish\n1;Maize;Mais;Maize silage\n2;Grass;Gras;Grass silage\n";

// Lists are compared by id and size, not by order; case and spaces count. A file that is absent,
// empty or malformed is simply written anew. With a repeated id the last file entry is the one
// compared: the file holds 1 old and 1 new, so fetching 1 new twice matches in size and titles and
// nothing is written. Fetching 1 new and 2 new has the same size, but id 2 is not in the file, so
// it is written.
INSTANTIATE_TEST_SUITE_P(
    Lists, SyncDecisionTest,
    ::testing::Values(
        DecisionCase{"NoFile", std::nullopt, R"([{"id":"1","title":"Maize"}])"_json, true},
        DecisionCase{"EmptyFile", "", R"([{"id":"1","title":"Maize"}])"_json, true},
        DecisionCase{"OnlyHeader", "id;title\n", R"([{"id":"1","title":"Maize"}])"_json, true},
        DecisionCase{"MalformedFile", "id;title\n1;\"x\n", R"([{"id":"1","title":"Maize"}])"_json,
                     true},
        DecisionCase{
            "SameListOtherOrder", kFile,
            R"([{"id":"2","title":"Grass","titleGerman":"Gras","titleEnglish":"Grass silage"},
                         {"id":"1","title":"Maize","titleGerman":"Mais","titleEnglish":"Maize silage"}])"_json,
            false},
        DecisionCase{
            "OneGermanTitleChanged", kFile,
            R"([{"id":"1","title":"Maize","titleGerman":"Silomais","titleEnglish":"Maize silage"},
                         {"id":"2","title":"Grass","titleGerman":"Gras","titleEnglish":"Grass silage"}])"_json,
            true},
        DecisionCase{
            "TitleCaseCounts", kFile,
            R"([{"id":"1","title":"maize","titleGerman":"Mais","titleEnglish":"Maize silage"},
                         {"id":"2","title":"Grass","titleGerman":"Gras","titleEnglish":"Grass silage"}])"_json,
            true},
        DecisionCase{
            "IdSpacesCount", kFile,
            R"([{"id":" 1","title":"Maize","titleGerman":"Mais","titleEnglish":"Maize silage"},
                         {"id":"2","title":"Grass","titleGerman":"Gras","titleEnglish":"Grass silage"}])"_json,
            true},
        DecisionCase{
            "OneEntryMore", kFile,
            R"([{"id":"1","title":"Maize","titleGerman":"Mais","titleEnglish":"Maize silage"},
                         {"id":"2","title":"Grass","titleGerman":"Gras","titleEnglish":"Grass silage"},
                         {"id":"3"}])"_json,
            true},
        DecisionCase{"RepeatedIdLastEntryCounts", "id;title\n1;old\n1;new\n",
                     R"([{"id":"1","title":"new"},{"id":"1","title":"new"}])"_json, false},
        DecisionCase{"RepeatedIdNewIdMissing", "id;title\n1;old\n1;new\n",
                     R"([{"id":"1","title":"new"},{"id":"2","title":"new"}])"_json, true}),
    [](const auto& info) { return info.param.name; });

// No answer is queued, so the stub's default list is fetched. The directory can be neither read
// nor replaced as a list, yet "updated" is logged: that line reports the decision to write, and
// only the returned status tells whether the write worked.
TEST_F(SyncTest, FailedWriteStillLogsUpdateAndReturnsError) {
  std::filesystem::create_directory(FilePath());  // the list file's name taken by a directory
  fl::Status s = SyncSubstrateList(http_, account_, paths_);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(log_.Messages(), ElementsAre("Substrate list updated"));
  EXPECT_TRUE(std::filesystem::is_directory(FilePath()));
}

// Pins the stub's three default entries and shows that the file keeps the order of the response
// rather than sorting it.
TEST_F(SyncTest, DefaultStubListIsWrittenInResponseOrder) {
  ASSERT_TRUE(SyncSubstrateList(http_, account_, paths_).ok());
  EXPECT_EQ(fl::testing::ReadFile(FilePath()),
            "id;title;titleGerman;titleEnglish\n"
            "1;Maize silage;Maissilage;Maize silage\n"
            "2;Grass silage;Grassilage;Grass silage\n"
            "3;Cattle manure;Rindermist;Cattle manure\n");
}

// Titles go into the list file: an answer with a byte that is not UTF-8 holds
// no list at all, so the file keeps its readable titles.
TEST(DecodeSubstratesTest, AnswerThatIsNotUtf8HoldsNoList) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The second call is the same answer without that
  // byte, which shows that the byte alone causes the empty result.
  EXPECT_THAT(DecodeSubstrates("[{\"id\":\"1\",\"title\":\"Mais\xff\"}]"), IsEmpty());
  EXPECT_EQ(DecodeSubstrates("[{\"id\":\"1\",\"title\":\"Mais\"}]").size(), 1u);
}

TEST(SyncHttpsTest, TrustsCaFromSslCertFileOnly) {
  testing::LogCapture log;
  fl::testing::CloudStub stub(/*tls=*/true);
  fl::testing::TempDir dir;
  SystemPaths paths;
  paths.state_dir = dir.path();
  const CloudAccount account = {.base_url = stub.base_url()};

  {
    // This client lives only in its own block, so the second attempt starts with a new one and
    // shares no TLS state or connection with it.
    fl::net::HttpClient http;
    fl::Status s =
        SyncSubstrateList(http, account, paths);  // the system's trust store does not know the CA
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("certificate"));
  }
  // Set before the second client is built and removed only after its request, so the variable is
  // in force whether it is read at construction or on connecting.
  setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
  fl::net::HttpClient http;
  fl::Status s = SyncSubstrateList(http, account, paths);
  // Comes before the ASSERT, which would leave the test on failure and let the variable leak into
  // later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(s.ok()) << s.message();
  auto back = ReadCSV(dir / "substrate_list.csv");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 3u);
}

// Three states of the path: nothing there, a file there, and a path that cannot be looked up. The
// state directory itself does not exist in the first block, and that counts as a missing list, not
// as a failed check.
TEST(WarnIfSubstrateListMissingTest, WarnsOnlyWhenFileCannotBeSeen) {
  fl::testing::TempDir dir;
  SystemPaths paths;
  paths.state_dir = dir / "state";
  const std::string file = dir / "state/substrate_list.csv";
  {
    testing::LogCapture log;
    WarnIfSubstrateListMissing(paths);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, fl::log::Level::kWarning);
    EXPECT_EQ(entries[0].message, "Substrate list not found at " + file);
    EXPECT_TRUE(entries[0].fields.empty());
  }
  {
    testing::LogCapture log;
    // An empty file is enough to silence the warning; only its presence matters, not whether it
    // holds a usable list.
    fl::testing::WriteFile(file, "");
    WarnIfSubstrateListMissing(paths);
    EXPECT_THAT(log.Messages(), IsEmpty());
  }
  {
    testing::LogCapture log;
    fl::testing::WriteFile(dir / "plain", "");  // a file where a directory is expected
    paths.state_dir = dir / "plain";
    WarnIfSubstrateListMissing(paths);
    // A path component that is a plain file makes stat fail with "not a directory" instead of "no
    // such file", and that gets its own message naming the cause.
    const std::string path = dir / "plain/substrate_list.csv";
    EXPECT_THAT(log.Messages(), ElementsAre("Could not check substrate list at " + path +
                                            ": stat " + path + ": not a directory"));
  }
}

}  // namespace
}  // namespace fl::catalogue
