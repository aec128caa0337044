/*
 * Gives process tests their files, ports, polling and child processes. IsolatedService builds a
 * command line around the isolation script and hands it to Subprocess, which forks it in a process
 * group of its own with output going to files. Those files live in the service's TempDir, so they
 * can be read until that object goes.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fl::testing {

TempDir::TempDir() {
  std::string tmpl = "/tmp/fltest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching on from at + 1 rather than past the match finds overlaps: "aa" in "aaa" matches at 0
  // and 1, giving 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits but keeps setuid, setgid and sticky beside the permissions.
  return st.st_mode & 07777;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string SourceDir() {
  const char* d = std::getenv("FL_SOURCE_DIR");
  // The environment wins over the path compiled in, even when the variable is set but empty.
  return d != nullptr ? d : FL_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* d = std::getenv("FL_BINARY_DIR");
  return d != nullptr ? d : FL_BINARY_DIR;
}

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       std::string stdout_path, std::string stderr_path)
    : stdout_path_(std::move(stdout_path)), stderr_path_(std::move(stderr_path)) {
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child's pid its group id too, so that kill(-pid_) also reaches its descendants in
    // the group.
    setpgid(0, 0);
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. Wait then reports exit code 127, and _exit skips the exit
    // handlers and stdio buffers copied from the test.
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exit_) {
    kill(-pid_, SIGKILL);
    // Reaches the child even if it was not yet running its setpgid when the group was signalled.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Subprocess::Signal(int sig) { kill(pid_, sig); }

std::optional<ExitInfo> Subprocess::Wait(std::chrono::milliseconds timeout) {
  // A reaped child can't be waited for again, so later calls return the stored result.
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitInfo info;
      if (WIFEXITED(status)) {
        info.exited = true;
        info.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        info.signal = WTERMSIG(status);
      }
      kill(-pid_, SIGKILL);  // whatever the child left in its group
      exit_ = info;
      return exit_;
    }
    // Checked after waitpid, so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so the condition runs at least once, also with a zero timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

IsolatedService::IsolatedService() { std::filesystem::create_directories(workdir()); }

// Turns the slashes inside the matched prefix into dashes and keeps the rest: "/var/lib/a/b"
// becomes upper/var-lib/a/b under root(). Paths outside the three prefixes come back unchanged.
std::string IsolatedService::Upper(const std::string& system_path) const {
  for (const char* prefix : {"/etc", "/var/lib", "/var/log"}) {
    std::string p = prefix;
    if (system_path.rfind(p, 0) == 0) {
      std::string name = p.substr(1);
      for (char& c : name) {
        if (c == '/') c = '-';
      }
      return dir_ / ("upper/" + name + system_path.substr(p.size()));
    }
  }
  return system_path;
}

void IsolatedService::Prepare(const std::string& shell_lines) {
  // Opened for appending, so lines from several calls add up in call order.
  std::ofstream out(dir_ / "prepare.sh", std::ios::app);
  out << shell_lines << "\n";
}

Subprocess& IsolatedService::Start(std::map<std::string, std::string> env,
                                   std::vector<std::string> argv) {
  if (argv.empty()) argv = {BinaryDir() + "/feeding-logger"};
  std::vector<std::string> full = {SourceDir() + "/scripts/isolated.sh", root(), workdir(), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  // The new child is forked before the assignment destroys, and so kills, the previous one; let
  // that one end first when restarting. Both use the same directories, and the output files are
  // truncated on each start.
  process_ =
      std::make_unique<Subprocess>(full, std::move(env), dir_ / "stdout.txt", dir_ / "stderr.txt");
  return *process_;
}

}  // namespace fl::testing
