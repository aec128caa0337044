// Helpers shared by the tests: temporary directories, free ports, child
// processes, and the isolated run of the real service binary.
#ifndef FEEDING_LOGGER_TESTS_TESTING_TESTING_H_
#define FEEDING_LOGGER_TESTS_TESTING_TESTING_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::testing {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Contains(const std::string& haystack, const std::string& needle);
// How often `part` occurs in `text`, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& part);

// The permission bits of `path`; 0 when it does not exist.
mode_t FileMode(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Source and build directories of the project.
std::string SourceDir();
std::string BinaryDir();

// How a child process ended.
struct ExitInfo {
  bool exited = false;  // true: `code` is the exit status; false: ended by `signal`
  int code = -1;
  int signal = 0;
};

// A child process with standard output and standard error captured in files.
// Killed (SIGKILL, with its whole process group) on destruction if still running.
class Subprocess {
 public:
  // `env` entries are added to (or replace) the test's own environment.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string stdout_path, std::string stderr_path);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `timeout`; nullopt if it is still running then.
  std::optional<ExitInfo> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
  std::string stdout_path_, stderr_path_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The service binary in an isolated mount namespace (scripts/isolated.sh):
// /etc, /var/lib and /var/log are overlays whose changes land under
// root()/upper/{etc,var-lib,var-log}; the working directory is workdir().
class IsolatedService {
 public:
  IsolatedService();
  const std::string& root() const { return dir_.path(); }
  std::string workdir() const { return dir_ / "wd"; }
  // The real-path view of a system path, for example Upper("/etc/tarvo-gateway/x").
  std::string Upper(const std::string& system_path) const;
  // Shell lines run inside the namespace before the service starts.
  void Prepare(const std::string& shell_lines);
  // Starts build/feeding-logger (or `argv` when given) with `env` added.
  Subprocess& Start(std::map<std::string, std::string> env, std::vector<std::string> argv = {});
  Subprocess& process() { return *process_; }

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTS_TESTING_TESTING_H_
