// A TCP relay on 127.0.0.1 for process tests: it accepts connections on a
// port of its own and joins each to the port `route` names for it, counting
// the accepted connections from 0, so that a test can send the second
// connection of a client elsewhere than the first. Bytes are copied both ways
// until either side closes. One thread, stopped and joined by the destructor.
#ifndef FEEDING_LOGGER_TESTING_TCP_RELAY_H_
#define FEEDING_LOGGER_TESTING_TCP_RELAY_H_

#include <functional>
#include <thread>

namespace fl::testing {

class TcpRelay {
 public:
  explicit TcpRelay(std::function<int(int connection)> route);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

 private:
  void Run();

  const std::function<int(int)> route_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a byte in wake_[1] ends Run
  std::thread thread_;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTING_TCP_RELAY_H_
