// A thread of its own that runs one piece of work on request, fed by a queue of
// one slot: a request that arrives while another is already waiting is merged
// into it. The thread ends when no request is left and starts again at the
// next one, so it holds no thread between bursts. The rotating log file uses it for
// its clean-up.
#ifndef FEEDING_LOGGER_LOG_COALESCING_TASK_H_
#define FEEDING_LOGGER_LOG_COALESCING_TASK_H_

#include <functional>

#include "common/mutex.h"
#include "common/named_thread.h"

namespace fl::log {

class CoalescingTask {
 public:
  // `name`: the thread's name (at most 15 characters).
  CoalescingTask(const char* name, std::function<void()> work)
      : name_(name), work_(std::move(work)) {}
  // Stop().
  ~CoalescingTask();
  CoalescingTask(const CoalescingTask&) = delete;
  CoalescingTask& operator=(const CoalescingTask&) = delete;

  // Asks for one more pass of the work; never blocks on it. The thread is
  // started when none runs.
  void Request() LOCKS_EXCLUDED(mu_);

  // Blocks until no pass is waiting or running.
  void WaitIdle() LOCKS_EXCLUDED(mu_);

  // Drops a waiting request, lets a running pass finish and joins the thread;
  // later requests are ignored. The owner's; not from the work.
  void Stop() LOCKS_EXCLUDED(mu_);

 private:
  void Run() LOCKS_EXCLUDED(mu_);

  const char* const name_;
  std::function<void()> work_;
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;  // the one slot
  bool running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool alive_ GUARDED_BY(mu_) = false;  // thread_ runs passes (and has not ended)
  // Started by Request when no thread runs, joined by the next start or by
  // Stop.
  NamedThread thread_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_COALESCING_TASK_H_
