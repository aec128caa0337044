#include "config/node_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace fl::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kDefaultFile =
    "LogFeedingNode:\n"
    "  RequestStatus: ns=3;s=\"LogFeedingData\".\"requestStatus\"\n"
    "  SourceName: \"\"\n"
    "  MaterialId: ns=3;s=\"LogFeedingData\".\"materialId\"\n"
    "  Amount: ns=3;s=\"LogFeedingData\".\"amount\"\n"
    "  DestinationName: ns=3;s=\"LogFeedingData\".\"destinationName\"\n"
    "  FeederName: ns=3;s=\"LogFeedingData\".\"feederName\"\n"
    "  LiquidVolume: \"\"\n";

struct Fixture {
  TempDir dir;
  SystemPaths paths;
  Fixture() { paths.config_dir = dir / "etc/tarvo-gateway"; }
  std::string file() const { return paths.config_dir + "/feeding-logger-nodes.yaml"; }
};

TEST(NodeMap, FirstStartWritesDefaultsWithUmaskedMode) {
  Fixture f;
  mode_t old = umask(022);
  ::testing::internal::CaptureStdout();
  Result<OpcuaNodes> nodes = LoadConfig(f.paths);
  std::string out = ::testing::internal::GetCapturedStdout();
  umask(old);
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  EXPECT_EQ(*nodes, OpcuaNodes{});
  EXPECT_EQ(out,
            "Configuration file not found. Creating the default configuration.\n"
            "default configuration was created in " +
                f.file() + ".\n");
  EXPECT_EQ(ReadFile(f.file()), kDefaultFile);
  struct stat st;
  ASSERT_EQ(stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The second start reads it back silently.
  ::testing::internal::CaptureStdout();
  Result<OpcuaNodes> again = LoadConfig(f.paths);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, OpcuaNodes{});
}

TEST(NodeMap, DecodingOverDefaults) {
  struct Case {
    std::string yaml;
    const char* error;        // nullptr: no error
    LogFeedingNode expected;  // the map read, when there is no error
  };
  // Refused before they cost memory or start-up time: 50 MB of 4.1 M keys,
  // 60 KiB of nesting.
  std::string many_keys = "LogFeedingNode:\n";
  for (int i = 0; many_keys.size() < 50'000'000; ++i) {
    many_keys += "  k" + std::to_string(i) + ": 1\n";
  }
  LogFeedingNode defaults;
  LogFeedingNode amount = defaults;
  amount.amount = "ns=2;s=Amount";
  LogFeedingNode source = defaults;
  source.source_name = "ns=3;s=\"LogFeedingData\".\"sourceName\"";
  LogFeedingNode material_empty = defaults;
  material_empty.material_id = "";
  LogFeedingNode numeric = defaults;
  numeric.amount = "42";
  const Case cases[] = {
      {"LogFeedingNode:\n  Amount: ns=2;s=Amount\n", nullptr, amount},
      // Later documents are not read (the YAML reader could loop on this one).
      {"LogFeedingNode:\n  Amount: ns=2;s=Amount\n---\n,::\n", nullptr, amount},
      {"LogFeedingNode:\n  SourceName: ns=3;s=\"LogFeedingData\".\"sourceName\"\n", nullptr,
       source},
      {"LogFeedingNode:\n  MaterialId:\n", nullptr, material_empty},
      {"LogFeedingNode:\n  MaterialId: \"\"\n", nullptr, material_empty},
      {"LogFeedingNode:\n  amount: ns=2;s=Amount\n", nullptr, defaults},
      {"LogFeedingNode:\n  Amount: 42\n", nullptr, numeric},
      {"LogFeedingNode:\n", nullptr, LogFeedingNode{"", "", "", "", "", "", ""}},
      {"", "error decoding yaml file: EOF", defaults},
      {"# only a comment\n", "error decoding yaml file: EOF", defaults},
      {"LogFeedingNode:\n  Amount: [1, 2]\n", "error decoding yaml file: ", defaults},
      {"LogFeedingNode: [\n", "error decoding yaml file: ", defaults},
      {many_keys, "error opening configuration file: ", defaults},
      {"LogFeedingNode:\n  Amount: " + std::string(60'000, '['),
       "error decoding yaml file: nesting deeper than 8 levels at line 2", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 80));
    Fixture f;
    mkdir((f.dir / "etc").c_str(), 0755);
    mkdir(f.paths.config_dir.c_str(), 0755);
    WriteFile(f.file(), c.yaml);
    Result<OpcuaNodes> nodes = LoadConfig(f.paths);
    if (c.error == nullptr) {
      ASSERT_TRUE(nodes.ok()) << nodes.error().message();
      EXPECT_EQ(nodes->log_feeding_node, c.expected);
    } else {
      ASSERT_FALSE(nodes.ok());
      EXPECT_EQ(nodes.error().message().rfind(c.error, 0), 0u) << nodes.error().message();
    }
  }
}

// A directory in the file's place is a loading error, not an empty map.
TEST(NodeMap, DirectoryInPlaceOfTheFileIsALoadError) {
  Fixture f;
  mkdir((f.dir / "etc").c_str(), 0755);
  mkdir(f.paths.config_dir.c_str(), 0755);
  mkdir(f.file().c_str(), 0755);
  Result<OpcuaNodes> nodes = LoadConfig(f.paths);
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().message(),
            "error opening configuration file: " + f.file() + " is a directory");
}

TEST(NodeMap, SetupReturnsTheMapOrPrintsTheError) {
  {
    Fixture f;
    ::testing::internal::CaptureStdout();
    Result<OpcuaNodes> nodes = SetupServiceConfig(f.paths);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(nodes.ok());
    EXPECT_EQ(*nodes, OpcuaNodes{});
  }
  {
    Fixture f;
    mkdir((f.dir / "etc").c_str(), 0755);
    mkdir(f.paths.config_dir.c_str(), 0755);
    WriteFile(f.file(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(SetupServiceConfig(f.paths).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error loading configuration: error decoding yaml file: EOF\n");
  }
}

TEST(NodeMap, WorkingDirectoryFileOnlyWhenConfigurationDirectoryUnusable) {
  Fixture f;
  SystemPaths bad;
  bad.config_dir = "/proc/fl-no-such-dir/tarvo-gateway";  // missing and cannot be created
  EXPECT_EQ(NodeMapFilePath(bad), "feeding-logger-nodes.yaml");
  EXPECT_EQ(NodeMapFilePath(f.paths), f.file());  // creatable: used, probe removed
  EXPECT_FALSE(testing::ReadFile(f.file()).size() > 0);
}

}  // namespace
}  // namespace fl::config
