#include "config/settings.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/directories.h"
#include "common/named_thread.h"
#include "config/paths.h"
#include "config/settings_report.h"
#include "config/settings_watch.h"
#include "config/yaml_file.h"
#include "testing/testing.h"

namespace fl::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the body with the working directory switched to `dir`.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { (void)!chdir(old_.c_str()); }

 private:
  std::string old_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Result<Settings> DecodeFileText(const std::string& yaml) {
  TempDir dir;
  WriteFile(dir / "s.yaml", yaml);
  Result<SettingsLayer> file = ReadSettingsFile(dir / "s.yaml");
  if (!file.ok()) return file.error();
  return DecodeSettings(*file, {});
}

TEST(SettingsFile, FirstStartFileHasFifteenLinesInLayout) {
  std::string expected =
      "debug_mode: false\n"
      "locale: en\n"
      "opcua_ip_address: localhost\n"
      "opcua_password: \"\"\n"
      "opcua_port: \"4840\"\n"
      "opcua_tls_enabled: false\n"
      "opcua_username: \"\"\n"
      "sentry_dsn: \"\"\n"
      "sentry_organisation: \"\"\n"
      "sync_substratelist: false\n"
      "tarvo_api_connection_string: " +
      std::string(DefaultApiConnectionString()) +
      "\n"
      "tarvo_api_token: \"\"\n"
      "tarvo_client_id: \"\"\n"
      "test_mode: false\n"
      "trace_mode: false\n";
  EXPECT_EQ(DefaultSettingsFileText(), expected);
  // The written defaults read back as the defaults.
  Result<Settings> back = DecodeFileText(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->opcua_port, "4840");
  EXPECT_EQ(back->tarvo_api_connection_string, DefaultApiConnectionString());
  EXPECT_FALSE(back->test_mode);
}

TEST(SettingsDecoding, LooseConversionTable) {
  struct Case {
    const char* yaml;
    bool ok;
    std::string port;  // text field opcua_port
    bool test_mode;    // boolean field
  };
  const Case cases[] = {
      {"opcua_port: 4840", true, "4840", false},
      {"opcua_port: \"4840\"", true, "4840", false},
      {"opcua_port: 48.5", true, "48.5", false},
      {"opcua_port: 1e3", true, "1000", false},
      {"opcua_port: true", true, "1", false},
      {"opcua_port: false", true, "0", false},
      {"opcua_port: 0x10", true, "16", false},
      {"opcua_port: [1, 2]", false, "", false},
      {"opcua_port: {a: 1}", false, "", false},
      {"test_mode: true", true, "4840", true},
      {"test_mode: 1", true, "4840", true},
      {"test_mode: 0", true, "4840", false},
      {"test_mode: -3", true, "4840", true},
      {"test_mode: 0.5", true, "4840", true},
      {"test_mode: \"T\"", true, "4840", true},
      {"test_mode: \"True\"", true, "4840", true},
      {"test_mode: \"f\"", true, "4840", false},
      {"test_mode: \"\"", true, "4840", false},
      {"test_mode: yes", false, "", false},
      {"test_mode: \"tRuE\"", false, "", false},
      {"test_mode: [true]", false, "", false},
      {"Test_Mode: true", true, "4840", true},
      {"TEST_MODE: true\nunknown_key: [1]", true, "4840", true},
      {"test_mode:", true, "4840", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Settings> r = DecodeFileText(c.yaml);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->opcua_port, c.port);
    EXPECT_EQ(r->test_mode, c.test_mode);
  }
}

TEST(SettingsDecoding, EnvironmentBeatsFileAndEmptyCountsAsUnset) {
  TempDir dir;
  WriteFile(dir / "s.yaml", "test_mode: false\nopcua_port: 4840\nlocale: de\n");
  Result<SettingsLayer> file = ReadSettingsFile(dir / "s.yaml");
  ASSERT_TRUE(file.ok());
  {
    ScopedEnv mode("TEST_MODE", "1");
    ScopedEnv port("OPCUA_PORT", "48010");
    ScopedEnv locale("LOCALE", "");
    Result<Settings> r = DecodeSettings(*file, ReadSettingsEnvironment());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->test_mode);
    EXPECT_EQ(r->opcua_port, "48010");
    EXPECT_EQ(r->locale, "de");
  }
  {
    ScopedEnv mode("TEST_MODE", "yes");
    Result<Settings> r = DecodeSettings(*file, ReadSettingsEnvironment());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("test_mode"), std::string::npos);
  }
}

// The optional settings are read from the file or the environment when
// present, and never written into the first-start file.
TEST(SettingsDecoding, OptionalSettingsAreReadButNotWritten) {
  const struct {
    const char* key;
    const char* env;
    std::string Settings::*field;
  } cases[] = {
      {"opcua_server_certificate", "OPCUA_SERVER_CERTIFICATE", &Settings::opcua_server_certificate},
      {"opcua_security_policy", "OPCUA_SECURITY_POLICY", &Settings::opcua_security_policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(DefaultSettingsFileText().find(c.key), std::string::npos);
    Result<Settings> unset = DecodeFileText(DefaultSettingsFileText());
    ASSERT_TRUE(unset.ok());
    EXPECT_EQ((*unset).*c.field, "");
    std::string upper_first = c.key;
    upper_first[0] = 'O';
    Result<Settings> from_file = DecodeFileText(upper_first + ": from-file\n");
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ((*from_file).*c.field, "from-file");
    ScopedEnv env(c.env, "from-env");
    Result<Settings> from_env =
        DecodeSettings(*ParseSettingsText(std::string(c.key) + ": x\n"), ReadSettingsEnvironment());
    ASSERT_TRUE(from_env.ok());
    EXPECT_EQ((*from_env).*c.field, "from-env");
  }
}

// The password decodes like any text, from the file (a number too) or the
// environment, into the record's one copy; its values in the layers are
// wiped once decoded.
TEST(SettingsDecoding, PasswordIsTheRecordsOnlyCopy) {
  Result<SettingsLayer> file = ParseSettingsText("opcua_password: file-secret\n");
  ASSERT_TRUE(file.ok());
  Result<Settings> from_file = DecodeSettings(*file, {});
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->opcua_password.view(), "file-secret");
  EXPECT_EQ(DecodeFileText("opcua_password: 4711\n")->opcua_password.view(), "4711");
  {
    ScopedEnv env("OPCUA_PASSWORD", "env-secret");
    SettingsLayer environment = ReadSettingsEnvironment();
    Result<Settings> from_env = DecodeSettings(*file, environment);
    ASSERT_TRUE(from_env.ok());
    EXPECT_EQ(from_env->opcua_password.view(), "env-secret");
    WipeSecretSettings(&environment);
    EXPECT_EQ(environment.at("opcua_password").text, "");
  }
  const Settings copy = *from_file;  // copies share the one buffer
  EXPECT_EQ(copy.opcua_password.view().data(), from_file->opcua_password.view().data());
  WipeSecretSettings(&*file);
  EXPECT_EQ(file->at("opcua_password").text, "");
  EXPECT_EQ(from_file->opcua_password.view(), "file-secret");
}

TEST(SettingsFile, InvalidYamlIsAReadErrorWithPrefix) {
  TempDir dir;
  WriteFile(dir / "s.yaml", "test_mode: [true\n");
  Result<SettingsLayer> r = ReadSettingsFile(dir / "s.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("While parsing config: ", 0), 0u) << r.error().message();
}

// Hostile or mistaken settings files are refused with a clear reading error
// (the defaults then apply) before they cost memory or start-up time: 50 MB of
// 4.1 million keys, deep nesting, a directory in the file's place.
TEST(SettingsFile, HugeDeepOrDirectoryIsAReadError) {
  std::string many_keys;
  for (int i = 0; many_keys.size() < 50'000'000; ++i)
    many_keys += "k" + std::to_string(i) + ": 1\n";
  std::string nested_ok = "locale: en\nx:";
  for (int i = 1; i < kMaxYamlDepth; ++i) nested_ok += "\n" + std::string(i * 2, ' ') + "a:";
  // The top-level mapping is the first level.
  std::string nested_flow =
      "x: " + std::string(kMaxYamlDepth - 1, '[') + std::string(kMaxYamlDepth - 1, ']');
  const struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr: read
  } cases[] = {
      {"50 MB, 4.1 M keys", many_keys, " is longer than 65536 bytes"},
      {"a text at the bound", "locale: \"" + std::string(kMaxYamlFileBytes - 11, 'e') + "\"\n",
       nullptr},
      {"one byte beyond", "locale: \"" + std::string(kMaxYamlFileBytes - 10, 'e') + "\"\n",
       " is longer than 65536 bytes"},
      {"60 KiB of nested lists", "x: " + std::string(60'000, '['),
       "nesting deeper than 8 levels at line 1"},
      {"one level too deep, flow", "x: [" + nested_flow.substr(3) + "]",
       "nesting deeper than 8 levels"},
      {"deepest block nesting", nested_ok, nullptr},
      {"deepest flow nesting", nested_flow, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "s.yaml", c.text);
    Result<SettingsLayer> r = ReadSettingsFile(dir / "s.yaml");
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  TempDir dir;
  mkdir((dir / "s.yaml").c_str(), 0755);
  Result<SettingsLayer> r = ReadSettingsFile(dir / "s.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), dir / "s.yaml is a directory");
}

// The created file holds the API token and the PLC password: only its owner
// may read it, whatever the file-creation mask.
TEST(SettingsFile, CreatedForItsOwnerOnly) {
  TempDir dir;
  SystemPaths paths;
  paths.config_dir = dir / "etc/tarvo-gateway";
  paths.state_dir = dir / "var/lib/tarvo-gateway";
  ScopedChdir cd(dir.path());
  mode_t old = umask(0);
  ASSERT_TRUE(LoadSettings(paths).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((paths.config_dir + "/logger-config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsPath, ChoiceBetweenConfigurationAndWorkingDirectory) {
  TempDir dir;
  SystemPaths paths;
  paths.config_dir = dir / "etc/tarvo-gateway";
  std::string wd = dir / "wd";
  mkdir(wd.c_str(), 0755);
  ScopedChdir cd(wd);

  // Nothing anywhere, writable parent: the configuration directory is created
  // and the probe leaves no file behind.
  EXPECT_EQ(ExistingSettingsFile(paths), "");
  EXPECT_EQ(SettingsFilePath("logger-config", "yaml", paths),
            paths.config_dir + "/logger-config.yaml");
  EXPECT_TRUE(StatExists(paths.config_dir));
  EXPECT_FALSE(StatExists(paths.config_dir + "/logger-config.yaml"));

  // A file in the working directory wins over a writable configuration directory...
  WriteFile(wd + "/logger-config.yaml", "");
  EXPECT_EQ(SettingsFilePath("logger-config", "yaml", paths), "logger-config.yaml");
  EXPECT_EQ(ExistingSettingsFile(paths), "logger-config.yaml");
  // ...but not over a file in the configuration directory.
  WriteFile(paths.config_dir + "/logger-config.yaml", "");
  EXPECT_EQ(SettingsFilePath("logger-config", "yaml", paths),
            paths.config_dir + "/logger-config.yaml");
  EXPECT_EQ(ExistingSettingsFile(paths), paths.config_dir + "/logger-config.yaml");
}

TEST(SettingsPath, UnwritableConfigurationDirectoryFallsBackToWorkingDirectory) {
  // Root ignores permission bits, so the directory is made impossible by
  // putting it under a regular file.
  TempDir dir;
  WriteFile(dir / "plainfile", "x");
  SystemPaths paths;
  paths.config_dir = dir / "plainfile/tarvo-gateway";  // cannot be created
  ScopedChdir cd(dir.path());
  EXPECT_EQ(SettingsFilePath("logger-config", "yaml", paths), "logger-config.yaml");
}

// Serves a settings watch as the service's main thread does: waits until
// its descriptor is readable and reads its events, on a thread of its own,
// until the watch ends or the server is destroyed.
class WatchServer {
 public:
  WatchServer(const std::string& path, SettingsWatch::ChangeAction on_change)
      : watch_(SettingsWatch::Open(path, std::move(on_change))) {
    if (!watch_.ok()) return;
    thread_.Start("watch-server", [this] {
      while (!done_.load()) {
        pollfd fd{(*watch_)->fd(), POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0 && !(*watch_)->ReadEvents()) return;
      }
    });
  }
  ~WatchServer() {
    done_.store(true);
    thread_.Join();
  }
  bool ok() const { return watch_.ok(); }
  SettingsWatch* operator->() { return watch_->get(); }

 private:
  Result<std::unique_ptr<SettingsWatch>> watch_;
  std::atomic<bool> done_{false};
  NamedThread thread_;
};

// Collects the paths the watch reports.
class WatchRecorder {
 public:
  void operator()(const std::string& p) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(p);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.empty() ? "" : events_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST(SettingsWatch, TriggersOnWriteAndCreateButNotOnAttributesOrOtherFiles) {
  TempDir dir;
  std::string path = dir / "logger-config.yaml";
  WriteFile(path, "a: 1\n");
  auto rec = std::make_shared<WatchRecorder>();
  WatchServer watch(path, [rec](const std::string& p) { (*rec)(p); });
  ASSERT_TRUE(watch.ok());

  chmod(path.c_str(), 0600);                // attributes only
  WriteFile(dir / "other.yaml", "b: 2\n");  // another file
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec->count(), 0u);

  WriteFile(path, "a: 2\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return rec->count() > 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(rec->last(), path);
}

TEST(SettingsWatch, RemovalEndsTheWatch) {
  TempDir dir;
  std::string path = dir / "logger-config.yaml";
  WriteFile(path, "a: 1\n");
  auto rec = std::make_shared<WatchRecorder>();
  WatchServer watch(path, [rec](const std::string& p) { (*rec)(p); });
  ASSERT_TRUE(watch.ok());
  unlink(path.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(path, "a: 3\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec->count(), 0u);
}

// An editor that replaces the file by deleting and creating it: both events
// come in one batch (held back here by a slow first callback), and the
// creation still triggers.
TEST(SettingsWatch, DeleteThenCreateInOneBatchTriggers) {
  TempDir dir;
  std::string path = dir / "logger-config.yaml";
  WriteFile(path, "a: 1\n");
  std::promise<void> first_seen, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::atomic<int> changes{0};
  WatchServer watch(path, [&, released](const std::string&) {
    if (changes.fetch_add(1) == 0) {
      first_seen.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(watch.ok());
  WriteFile(path, "a: 2\n");
  first_seen.get_future().wait();
  unlink(path.c_str());
  WriteFile(path, "a: 3\n");
  go_on.set_value();
  EXPECT_TRUE(testing::WaitUntil([&] { return changes.load() >= 2; }, std::chrono::seconds(5)));
  watch->Stop();
}

TEST(SettingsWatch, RelativePathReportsDotSlashName) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  WriteFile("logger-config.yaml", "a: 1\n");
  auto rec = std::make_shared<WatchRecorder>();
  WatchServer watch("logger-config.yaml", [rec](const std::string& p) { (*rec)(p); });
  ASSERT_TRUE(watch.ok());
  WriteFile(dir / "logger-config.yaml", "a: 2\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return rec->count() > 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(rec->last(), "./logger-config.yaml");
}

TEST(SettingsWatch, RetargetedSymlinkTriggers) {
  TempDir dir;
  WriteFile(dir / "one.yaml", "a: 1\n");
  WriteFile(dir / "two.yaml", "a: 2\n");
  std::string path = dir / "logger-config.yaml";
  ASSERT_EQ(symlink((dir / "one.yaml").c_str(), path.c_str()), 0);
  auto rec = std::make_shared<WatchRecorder>();
  WatchServer watch(path, [rec](const std::string& p) { (*rec)(p); });
  ASSERT_TRUE(watch.ok());
  // Swap the link atomically, as configuration tools do.
  ASSERT_EQ(symlink((dir / "two.yaml").c_str(), (dir / "tmp-link").c_str()), 0);
  ASSERT_EQ(rename((dir / "tmp-link").c_str(), path.c_str()), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return rec->count() > 0; }, std::chrono::seconds(5)));
}

TEST(SettingsWatch, StopEndsTheWatchAndLaterChangesGoUnreported) {
  TempDir dir;
  std::string path = dir / "logger-config.yaml";
  WriteFile(path, "a: 1\n");
  auto rec = std::make_shared<WatchRecorder>();
  WatchServer watch(path, [rec](const std::string& p) { (*rec)(p); });
  ASSERT_TRUE(watch.ok());
  watch->Stop();
  WriteFile(path, "a: 2\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec->count(), 0u);
  watch->Stop();  // idempotent
}

TEST(CleanPath, Table) {
  EXPECT_EQ(CleanPath("./logger-config.yaml"), "logger-config.yaml");
  EXPECT_EQ(CleanPath("/etc//tarvo-gateway/./x"), "/etc/tarvo-gateway/x");
  EXPECT_EQ(CleanPath("a/../b"), "b");
  EXPECT_EQ(CleanPath("."), ".");
}

// The check's reading: same files and layers as the start, nothing created.
TEST(SettingsReport, ReadsLikeTheStartAndCreatesNothing) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  SystemPaths paths;
  paths.config_dir = dir / "etc/tarvo-gateway";
  paths.state_dir = dir / "var/lib/tarvo-gateway";
  ScopedEnv port("OPCUA_PORT", "48010");

  SettingsReport fresh = ReadSettingsAsService(paths);
  EXPECT_EQ(fresh.settings_file, "");
  EXPECT_EQ(fresh.node_map_file, "");
  ASSERT_TRUE(fresh.settings.has_value());
  EXPECT_EQ(fresh.settings->opcua_port, "48010");
  EXPECT_EQ(std::count(fresh.environment_variables.begin(), fresh.environment_variables.end(),
                       "OPCUA_PORT"),
            1);
  EXPECT_EQ(fresh.nodes, OpcuaNodes{});
  EXPECT_FALSE(StatExists(dir / "etc"));
  EXPECT_FALSE(StatExists("logger-config.yaml"));
  EXPECT_FALSE(StatExists("feeding-logger-nodes.yaml"));

  WriteFile("logger-config.yaml", "locale: de\nopcua_port: 4841\n");
  ASSERT_EQ(MakeDirectories(paths.config_dir, 0755).message(), "");
  WriteFile(paths.config_dir + "/feeding-logger-nodes.yaml", "LogFeedingNode:\n  Amount: i=7\n");
  SettingsReport read = ReadSettingsAsService(paths);
  EXPECT_EQ(read.settings_file, "logger-config.yaml");
  EXPECT_EQ(read.settings->locale, "de");
  EXPECT_EQ(read.settings->opcua_port, "48010");
  EXPECT_EQ(read.node_map_file, paths.config_dir + "/feeding-logger-nodes.yaml");
  EXPECT_EQ(read.nodes.log_feeding_node.amount, "i=7");
}

TEST(SettingsReport, ErrorsReadAsTheServiceWouldLogThem) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  SystemPaths paths;
  paths.config_dir = dir / "etc";
  ASSERT_EQ(MakeDirectories(paths.config_dir, 0755).message(), "");
  WriteFile(paths.config_dir + "/logger-config.yaml", "locale: [unclosed\n");
  WriteFile(paths.config_dir + "/feeding-logger-nodes.yaml", "");
  ScopedEnv test_mode("TEST_MODE", "yes");

  SettingsReport report = ReadSettingsAsService(paths);
  ASSERT_TRUE(report.settings_file_error.has_value());
  EXPECT_EQ(report.settings_file_error->message().rfind(
                "Error reading configuration file: While parsing config: ", 0),
            0u)
      << report.settings_file_error->message();
  ASSERT_TRUE(report.decode_error.has_value());
  EXPECT_EQ(report.decode_error->message().rfind("Unable to decode into struct, ", 0), 0u);
  EXPECT_FALSE(report.settings.has_value());
  ASSERT_TRUE(report.node_map_error.has_value());
  EXPECT_EQ(report.node_map_error->message(),
            "error loading configuration: error decoding yaml file: EOF");
}

}  // namespace
}  // namespace fl::config
