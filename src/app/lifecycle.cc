#include "app/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace fl::app {
namespace {

int interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  int saved = errno;
  char byte = 1;
  // The pipe holds the one pending interrupt; further ones find it full or
  // unread and are dropped.
  (void)!::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::string PlcEndpointUrl(const config::GlobalConfig& settings) {
  std::string host = settings.OpcuaIpAddress.empty() ? "localhost" : settings.OpcuaIpAddress;
  std::string port = settings.OpcuaPort.empty() ? "4840" : settings.OpcuaPort;
  return "opc.tcp://" + host + ":" + port;
}

std::string ShutdownLine(SystemTime now, const std::string& message) {
  return "feeding-logger" + LocalSlashDateTime(now) + " " + message + "\n";
}

void ShutdownSteps::RunAll() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
}

void SubscribeInterrupt() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(interrupt_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string WaitForInterrupt() {
  char byte;
  while (::read(interrupt_pipe[0], &byte, 1) != 1) {
    if (errno != EINTR) ::pause();
  }
  return "interrupt";
}

}  // namespace fl::app
