/*
 * Round-trips substrate lists through real files in a fresh temporary directory per test and
 * compares whole lists, exact bytes or error texts. The read half feeds hand-written layouts to
 * ReadCSV and pins how columns are found, how fields are unquoted and which position an error
 * names. The write half checks the bytes WriteCSV leaves on disk, then reads them back, so both
 * functions have to agree on the quoting rules. The remaining tests cover what a rewrite does to
 * file mode, symbolic links and the old content. Some of them change process-wide state (umask,
 * file size limit, a signal handler), so the order of change, write and restore matters there.
 */
#include "catalogue/substrate_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "catalogue/test_support.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace fl::catalogue {
namespace {

using ::testing::HasSubstr;
using List = std::vector<Substrate>;

// One input file and its outcome. An empty `error` selects the success branch, so a case that
// expects an empty list, such as OnlyHeader, sets neither an error nor any rows.
struct ReadCase {
  const char* name;
  std::string file;
  List want;               // when `error` is empty
  std::string error = "";  // part of the expected error text
};
// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCSVTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadCSVTest, ParsesLayout) {
  fl::testing::TempDir dir;
  fl::testing::WriteFile(dir / "list.csv", GetParam().file);
  auto got = ReadCSV(dir / "list.csv");
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, GetParam().want);
  } else {
    // ASSERT rather than EXPECT, because the next line calls error(), which only makes sense on a
    // failed result.
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(GetParam().error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadCSVTest,
    ::testing::Values(
        ReadCase{"WrittenLayout",
                 "id;title;titleGerman;titleEnglish\n1;Maize;Mais;Maize silage\n2;Grass;;\n",
                 {{"1", "Maize", "Mais", "Maize silage"}, {"2", "Grass", "", ""}}},
        ReadCase{"HeaderTrimmedAndCaseFolded",
                 " ID ;TITLE;TitleGerman;TitleEnglish\n1;t;g;e\n",
                 {{"1", "t", "g", "e"}}},
        ReadCase{"ColumnsInAnyOrder",
                 "titleEnglish;id;titleGerman;title\ne;1;g;t\n",
                 {{"1", "t", "g", "e"}}},
        ReadCase{"DescriptionColumns",
                 "id;title;description_ger;description_eng\n1;t;g;e\n",
                 {{"1", "t", "g", "e"}}},
        ReadCase{"TitleGermanBeatsDescription",
                 "id;title;description_ger;titlegerman;description_eng\n1;t;d;g;e\n",
                 {{"1", "t", "g", "e"}}},
        ReadCase{"LaterDuplicateHeaderWins",
                 "id;title;title\n1;first;second\n",
                 {{"1", "second", "", ""}}},
        ReadCase{
            "UnknownHeadersFallBackToFirstColumns", "nr;name\n5;Mais\n", {{"5", "Mais", "", ""}}},
        ReadCase{"OneColumn", "id\n7\n8\n", {{"7", "", "", ""}, {"8", "", "", ""}}},
        ReadCase{"ByteOrderMarkStaysInFirstName",
                 "\xEF\xBB\xBFtitle;id\nMais;5\n",
                 {{"5", "5", "", ""}}},
        ReadCase{
            "ByteOrderMarkBeforeId", "\xEF\xBB\xBFid;title\n5;Mais\n", {{"5", "Mais", "", ""}}},
        ReadCase{"SpacesKept", "id;title\n 12 ; Mais \n", {{" 12 ", " Mais ", "", ""}}},
        ReadCase{"CrLf", "id;title\r\n1;a\r\n2;b\r\n", {{"1", "a", "", ""}, {"2", "b", "", ""}}},
        ReadCase{"EmptyLinesSkipped",
                 "\n\nid;title\n\n1;a\r\n\r\n2;b",
                 {{"1", "a", "", ""}, {"2", "b", "", ""}}},
        ReadCase{"LastCrWithoutLf", "id;title\n1;a\r", {{"1", "a", "", ""}}},
        ReadCase{"CrInsideFieldKept", "id;title\n1;a\rb\n", {{"1", "a\rb", "", ""}}},
        ReadCase{"QuotedSeparatorQuoteAndLineBreak",
                 "id;title\n1;\"a;b \"\"c\"\"\nd\"\n2;\"\"\n",
                 {{"1", "a;b \"c\"\nd", "", ""}, {"2", "", "", ""}}},
        ReadCase{"QuotedCrLfReadsAsLf", "id;title\r\n1;\"a\r\nb\"\r\n", {{"1", "a\nb", "", ""}}},
        ReadCase{
            "EmptyFieldsAndTrailingSeparator", "id;title;titleGerman\n1;;\n", {{"1", "", "", ""}}},
        ReadCase{"OnlyHeader", "id;title;titleGerman;titleEnglish\n", {}},
        ReadCase{"EmptyFile", "", {}, "no data found"},
        ReadCase{"OnlyEmptyLines", "\n\r\n\n", {}, "no data found"},
        ReadCase{"FieldMissing", "id;title\n1;a\n2\n3;c\n", {}, "line 3"},
        ReadCase{"FieldTooMany", "id;title\n1;a;x\n", {}, "line 2"},
        ReadCase{"QuoteInUnquotedField", "id;title\n1;a\"b\n", {}, "line 2, column 4"},
        ReadCase{"QuoteErrorAfterEmptyLines", "id;title\n\r\n\n1;a\"b\n", {}, "line 4, column 4"},
        ReadCase{"SpaceBeforeOpeningQuote", "id;title\n1; \"a\"\n", {}, "line 2"},
        ReadCase{"TextAfterClosingQuote", "id;title\n1;\"a\"b\n", {}, "line 2, column 6"},
        ReadCase{"QuoteOpenAtEnd", "id;title\n1;\"abc\n2;d\n", {}, "not closed"}),
    [](const auto& info) { return info.param.name; });

// Shares its suite name with the parameterised tests without a clash, since gtest registers those
// under the prefixed name Files/ReadCSVTest.
TEST(ReadCSVTest, MissingFileGivesOpenError) {
  fl::testing::TempDir dir;
  auto got = ReadCSV(dir / "absent.csv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + (dir / "absent.csv") + ": no such file or directory");
}

// Quotes, doubled quotes and separators fall at many different offsets here, so parser state lost
// between two reads would show as a wrong title. The rows come to about 54 KB, well below
// kMaxSubstrateFileBytes.
TEST(ReadCSVTest, LongFileAcrossReadBuffers) {
  fl::testing::TempDir dir;
  std::string text = "id;title\n";
  List want;
  for (int i = 0; i < 2000; ++i) {
    // The decoded title, with single quotes and a bare separator; the next line builds the same
    // title in its escaped form.
    std::string title = "Substrate \"" + std::to_string(i) + "\";x";
    text += std::to_string(i) + ";\"Substrate \"\"" + std::to_string(i) + "\"\";x\"\n";
    want.push_back({std::to_string(i), title, "", ""});
  }
  fl::testing::WriteFile(dir / "list.csv", text);
  auto got = ReadCSV(dir / "list.csv");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);
}

// A list file of the bound's size is read; a longer one (50 MB, as once put
// there by hand) is refused with a warning that names it, without being read
// into memory.
TEST(ReadCSVTest, FileBeyondTheBoundIsRefusedWithAWarning) {
  fl::testing::TempDir dir;
  const std::string row = "7;Maize silage\n";
  const struct {
    const char* name;
    size_t size;
    bool read;
  } cases[] = {
      {"at the bound", kMaxSubstrateFileBytes, true},
      {"one byte beyond", kMaxSubstrateFileBytes + 1, false},
      {"50 MB", 50u * 1000 * 1000, false},
  };
  // All cases reuse the name list.csv, but each pass has its own directory content, since the file
  // is rewritten to the exact size under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "id;title\n";
    while (text.size() + row.size() <= c.size) text += row;
    // The row loop stops when less than one whole row fits, so this difference is between 0 and 14
    // and cannot wrap around. Line feeds bring the file to the exact size without adding records.
    text += std::string(c.size - text.size(), '\n');  // empty lines are skipped
    const std::string path = dir / "list.csv";
    fl::testing::WriteFile(path, text);
    // Declared inside the loop so that the entry counts below cover this case alone. Unqualified
    // testing means fl::testing in this namespace, which is why gtest's own names are written with
    // a leading ::testing.
    testing::LogCapture log;
    auto got = ReadCSV(path);
    ASSERT_EQ(got.ok(), c.read);
    if (c.read) {
      // 9 is the length of the header line and integer division drops the padding. For 524288
      // bytes and 15-byte rows that is 524279 / 15 = 34951 rows, followed by 14 line feeds.
      EXPECT_EQ(got->size(), (c.size - 9) / row.size());
      EXPECT_TRUE(log.Entries().empty());
      continue;
    }
    // The returned error and the logged warning are worded differently, "longer than" here and
    // "larger than" in the log, so each is checked against its own text.
    EXPECT_THAT(got.error().message(), HasSubstr("longer than 524288 bytes"));
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].level, fl::log::Level::kWarning);
    EXPECT_EQ(log.Entries()[0].message, "Substrate list " + path +
                                            " is larger than 524288 bytes and is not read; "
                                            "substrates are named unknown");
  }
}

// " Id" at index 2 and "ID" at index 3 fold to the same key, and the later index replaces the
// earlier one. The byte order mark does not count as white space and stays part of its name.
TEST(CsvHeaderTest, TrimsLowersAndKeepsLaterDuplicate) {
  const std::map<std::string, size_t> want = {{"\xEF\xBB\xBFx", 0}, {"title", 1}, {"id", 3}};
  EXPECT_EQ(CsvHeader({"\xEF\xBB\xBFx", "\tTitle ", " Id", "ID"}), want);
}

struct WriteCase {
  const char* name;
  Substrate substrate;
  std::string line;  // the record as written, LF included
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteCSVTest : public ::testing::TestWithParam<WriteCase> {};

// The byte comparison pins the quoting, and the read-back shows that it loses nothing. A title
// containing CR LF could not be added as a case: ReadCSV turns that pair into a single LF inside
// quotes, so the last comparison would fail.
TEST_P(WriteCSVTest, QuotesOnlyWhereNeededAndReadsBack) {
  fl::testing::TempDir dir;
  const List list = {GetParam().substrate};
  ASSERT_TRUE(WriteCSV(dir / "list.csv", list).ok());
  EXPECT_EQ(fl::testing::ReadFile(dir / "list.csv"),
            "id;title;titleGerman;titleEnglish\n" + GetParam().line);
  auto back = ReadCSV(dir / "list.csv");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, list);
}

// A field is quoted when it contains a separator, a quote, CR or LF, when it starts with white
// space (Unicode spaces included), or when it is exactly `\.`. Trailing spaces and `\.` as part of
// a longer field stay bare. Quotes inside are doubled, so `a "b"` becomes `"a ""b"""`.
INSTANTIATE_TEST_SUITE_P(
    Titles, WriteCSVTest,
    ::testing::Values(
        WriteCase{"Plain", {"1", "Maize", "Mais", "Maize silage"}, "1;Maize;Mais;Maize silage\n"},
        WriteCase{"EmptyFields", {"1", "", "", ""}, "1;;;\n"},
        WriteCase{"Separator", {"1", "Mais;Gras", "", ""}, "1;\"Mais;Gras\";;\n"},
        WriteCase{"DoubleQuote", {"1", "a \"b\"", "", ""}, "1;\"a \"\"b\"\"\";;\n"},
        WriteCase{"LineBreaks", {"1", "a\nb", "c\rd", ""}, "1;\"a\nb\";\"c\rd\";\n"},
        WriteCase{"LeadingSpace", {" 12 ", " Mais", "Mais ", ""}, "\" 12 \";\" Mais\";Mais ;\n"},
        WriteCase{"LeadingTab", {"\t1", "", "", ""}, "\"\t1\";;;\n"},
        WriteCase{"LeadingNoBreakSpace",
                  {"1", "\u00A0Mais", "\u3000x", "x\u00A0"},
                  "1;\"\u00A0Mais\";\"\u3000x\";x\u00A0\n"},
        WriteCase{"BackslashDot", {"1", "\\.", "\\.x", "x\\."}, "1;\"\\.\";\\.x;x\\.\n"},
        WriteCase{
            "Umlauts", {"1", "Rindergülle", "Grünroggen", ""}, "1;Rindergülle;Grünroggen;\n"}),
    [](const auto& info) { return info.param.name; });

// The writer neither sorts nor merges: ids 9, 1, 9 come back in that order with both entries for
// 9. The second write also shows that the earlier content is replaced, not appended to.
TEST(WriteCSVFileTest, EmptyListWritesHeaderOnlyAndKeepsOrder) {
  fl::testing::TempDir dir;
  ASSERT_TRUE(WriteCSV(dir / "list.csv", {}).ok());
  EXPECT_EQ(fl::testing::ReadFile(dir / "list.csv"), "id;title;titleGerman;titleEnglish\n");
  const List list = {{"9", "z", "", ""}, {"1", "a", "", ""}, {"9", "dup", "", ""}};
  ASSERT_TRUE(WriteCSV(dir / "list.csv", list).ok());
  auto back = ReadCSV(dir / "list.csv");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

// Lists a directory to reveal leftover temporary files. Iteration order is unspecified, so a
// caller expecting several names has to compare without order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  return names;
}

TEST(WriteCSVFileTest, NewFileGetsMode0666LessMaskExistingFileKeepsItsMode) {
  fl::testing::TempDir dir;
  // With mask 027 a new file gets 0666 & ~027 = 0640. The mask applies to the whole process and is
  // put back further down.
  mode_t old_mask = umask(027);
  ASSERT_TRUE(WriteCSV(dir / "new.csv", {}).ok());
  EXPECT_EQ(fl::testing::FileMode(dir / "new.csv"), 0640u);

  fl::testing::WriteFile(dir / "old.csv", "old");
  // chmod ignores the umask, so the file really has 0604. Were the mask applied again on
  // replacement, the mode would come out as 0600, so seeing 0604 afterwards shows that the old
  // mode was carried over.
  ASSERT_EQ(chmod((dir / "old.csv").c_str(), 0604), 0);
  ASSERT_TRUE(WriteCSV(dir / "old.csv", {{"1", "a", "", ""}}).ok());
  umask(old_mask);
  EXPECT_EQ(fl::testing::FileMode(dir / "old.csv"), 0604u);
  EXPECT_EQ(fl::testing::ReadFile(dir / "old.csv"), "id;title;titleGerman;titleEnglish\n1;a;;\n");
  EXPECT_THAT(Names(dir.path()), ::testing::UnorderedElementsAre("new.csv", "old.csv"));
}

TEST(WriteCSVFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  fl::testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  fl::testing::WriteFile(dir / "real/list.csv", "old");
  // The link target is relative and therefore resolves against the directory of the link, not the
  // working directory of the test.
  std::filesystem::create_symlink("real/list.csv", dir / "list.csv");
  ASSERT_TRUE(WriteCSV(dir / "list.csv", {{"1", "a", "", ""}}).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "list.csv"));
  EXPECT_EQ(fl::testing::ReadFile(dir / "real/list.csv"),
            "id;title;titleGerman;titleEnglish\n1;a;;\n");
}

// A write that fails part-way (here: the file size limit, as a full disk
// would) leaves the old list whole and no temporary file behind.
TEST(WriteCSVFileTest, FailurePartWayLeavesOldListWhole) {
  fl::testing::TempDir dir;
  const List old_list = {{"1", "Maize", "Mais", "Maize"}};
  ASSERT_TRUE(WriteCSV(dir / "list.csv", old_list).ok());
  const std::string before = fl::testing::ReadFile(dir / "list.csv");

  // The 500 rows and the header come to 15924 bytes, so the 5000-byte limit set below is hit in
  // the middle of the list.
  List big;
  for (int i = 0; i < 500; ++i)
    big.push_back({std::to_string(i), "Substrate title", "Titel", "Title"});
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error instead, which WriteCSV can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 5000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  fl::Status written = WriteCSV(dir / "list.csv", big);
  // Limit and handler are restored before the first check, because a failing ASSERT leaves the
  // test at once and later tests would run under the small limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.message(), HasSubstr("file too large"));
  EXPECT_EQ(fl::testing::ReadFile(dir / "list.csv"), before);
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("list.csv"));
}

// WriteCSV does not create missing parent directories; the caller has to provide them.
TEST(WriteCSVFileTest, MissingDirectoryIsAnError) {
  fl::testing::TempDir dir;
  fl::Status written = WriteCSV(dir / "absent/list.csv", {});
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace fl::catalogue
