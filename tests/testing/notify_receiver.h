// The service manager's end of the notify protocol for tests: a datagram
// socket bound to a fresh path or abstract name, whose address the test hands
// to the code under test (as $NOTIFY_SOCKET or directly).
#ifndef FEEDING_LOGGER_TESTS_TESTING_NOTIFY_RECEIVER_H_
#define FEEDING_LOGGER_TESTS_TESTING_NOTIFY_RECEIVER_H_

#include <chrono>
#include <optional>
#include <string>

namespace fl::testing {

class NotifyReceiver {
 public:
  enum class Kind { kPath, kAbstract };

  // Binds a socket: a path under `dir`, or an abstract name unique to this
  // process and receiver.
  NotifyReceiver(Kind kind, const std::string &dir);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver &) = delete;
  NotifyReceiver &operator=(const NotifyReceiver &) = delete;

  // "/dir/notify.sock" or "@feeding-logger-test-<pid>-<n>".
  const std::string &address() const { return address_; }

  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

  // Waits up to `timeout` for a datagram equal to `message` or, when
  // `message` ends in '=', one that starts with it; skips others. Returns the
  // datagram found.
  std::optional<std::string> WaitFor(const std::string &message, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTS_TESTING_NOTIFY_RECEIVER_H_
