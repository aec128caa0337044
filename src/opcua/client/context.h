// The lifetime of the session's subscriptions. The process uses one context,
// Background(), which nobody cancels, so whoever waits on it waits for the
// life of the process.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_CONTEXT_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_CONTEXT_H_

#include <condition_variable>
#include <memory>
#include <mutex>

namespace fl::opcua {

// Thread-safe.
class Context {
 public:
  // The process-wide context without cancellation or deadline.
  static std::shared_ptr<Context> Background();

  // Ends the context and wakes every waiter. Idempotent.
  void Cancel();
  bool done() const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_CONTEXT_H_
