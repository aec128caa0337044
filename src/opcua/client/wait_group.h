// A counter of running subscriptions: the PLC handshake adds one before it
// subscribes, the subscription's cleanup takes it off. Thread-safe.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_WAIT_GROUP_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_WAIT_GROUP_H_

#include <atomic>

namespace fl::opcua {

class WaitGroup {
 public:
  void Add(int n) { count_.fetch_add(n); }
  void Done() { count_.fetch_sub(1); }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_WAIT_GROUP_H_
