/*
 * Checks how SubstrateName turns a material number into a display name by looking it up in
 * substrate_list.csv in the state directory and choosing a title by locale. Each table case writes
 * its own file and compares one returned string. A missing file, a malformed one or an absent id
 * gives "unknown", while a record without titles gives an empty string.
 */
#include "catalogue/naming.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace fl::catalogue {
namespace {

constexpr char kHeader[] = "id;title;titleGerman;titleEnglish\n";

struct NamingCase {
  const char* name;
  std::string rows;  // records after the header
  std::string locale;
  // The full signed 16-bit range is valid, negative numbers included.
  int16_t material_id;
  std::string want;
};
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class SubstrateNameTest : public ::testing::TestWithParam<NamingCase> {
 protected:
  fl::testing::TempDir dir_;
};

TEST_P(SubstrateNameTest, NamesMaterial) {
  fl::testing::WriteFile(dir_ / "substrate_list.csv", kHeader + GetParam().rows);
  SystemPaths paths;
  paths.state_dir = dir_.path();
  // Only the exact locale "de" tries German, title, English; other locales try English, title,
  // German. An empty title passes to the next, but one of two spaces is taken and becomes "__".
  EXPECT_EQ(SubstrateName(GetParam().material_id, GetParam().locale, paths), GetParam().want);
}

// Ids match as text once spaces around them are dropped: " 12 " matches 12, but "012" and a tab
// before 12 do not. Of two records with the same id the first wins.
INSTANTIATE_TEST_SUITE_P(
    Lists, SubstrateNameTest,
    ::testing::Values(
        NamingCase{"SpacesAroundIdIgnored", " 12 ;Mais;;\n", "en", 12, "Mais"},
        NamingCase{"LeadingZeroNoMatch", "012;Mais;;\n", "en", 12, "unknown"},
        NamingCase{"TabNotTrimmed", "\t12;Mais;;\n", "en", 12, "unknown"},
        NamingCase{"NegativeId", "1;One;;\n-1;Minus;;\n", "en", -1, "Minus"},
        NamingCase{"NegativeIdNeedsSign", "1;One;;\n", "en", -1, "unknown"},
        NamingCase{"ExtremeIds", "-32768;Low;;\n32767;High;;\n", "en", -32768, "Low"},
        NamingCase{"FirstDuplicateWins", "5;First;;\n5;Second;;\n", "en", 5, "First"},
        NamingCase{"GermanFallsBackToTitle", "7;Mais;;Maize\n", "de", 7, "Mais"},
        NamingCase{"GermanFirst", "7;Mais;Silomais;Maize\n", "de", 7, "Silomais"},
        NamingCase{"GermanLastResortEnglish", "7;;;Maize\n", "de", 7, "Maize"},
        NamingCase{"EnglishSpacesToUnderscores", "7;Gras;Grassilage;Grass silage\n", "en", 7,
                   "Grass_silage"},
        NamingCase{"EnglishFallsBackToTitleThenGerman", "7;;Grassilage;\n", "en", 7, "Grassilage"},
        NamingCase{"UpperCaseDeActsLikeEn", "7;Mais;Silomais;Maize\n", "DE", 7, "Maize"},
        NamingCase{"EmptyLocaleActsLikeEn", "7;Mais;Silomais;\n", "", 7, "Mais"},
        NamingCase{"SpacesOnlyTitleTaken", "7;Mais;;  \n", "en", 7, "__"},
        NamingCase{"TabsKept", "7;Mais\tsilage;;\n", "en", 7, "Mais\tsilage"},
        NamingCase{"AllTitlesEmpty", "7;;;\n", "de", 7, ""},
        NamingCase{"UnknownId", "7;Mais;;\n", "en", 8, "unknown"},
        NamingCase{"OnlyHeader", "", "en", 7, "unknown"},
        NamingCase{"MalformedFile", "7;\"Mais;;\n", "en", 7, "unknown"}),
    [](const auto& info) { return info.param.name; });

TEST(SubstrateNameFileTest, MissingOrEmptyFileGivesUnknown) {
  fl::testing::TempDir dir;
  SystemPaths paths;
  paths.state_dir = dir.path();
  // No list file exists yet; the lookup answers "unknown" instead of failing.
  EXPECT_EQ(SubstrateName(1, "en", paths), "unknown");
  fl::testing::WriteFile(dir / "substrate_list.csv", "");
  EXPECT_EQ(SubstrateName(1, "en", paths), "unknown");
  // Nothing is remembered: the next call sees the new file.
  fl::testing::WriteFile(dir / "substrate_list.csv", std::string(kHeader) + "1;Mais;;\n");
  EXPECT_EQ(SubstrateName(1, "en", paths), "Mais");
}

}  // namespace
}  // namespace fl::catalogue
