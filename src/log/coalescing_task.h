// A task of its own that runs one piece of work on request, fed by a queue of
// one slot: a request that arrives while another is already waiting is merged
// into it. The rotating log file uses it for its clean-up.
#ifndef FEEDING_LOGGER_LOG_COALESCING_TASK_H_
#define FEEDING_LOGGER_LOG_COALESCING_TASK_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace fl::log {

class CoalescingTask {
 public:
  explicit CoalescingTask(std::function<void()> work) : work_(std::move(work)) {}
  // Drops a waiting request, lets a running pass finish and joins the task.
  ~CoalescingTask();
  CoalescingTask(const CoalescingTask&) = delete;
  CoalescingTask& operator=(const CoalescingTask&) = delete;

  // Asks for one more pass of the work; never blocks on it. The task is started
  // at the first request.
  void Request();

  // Blocks until no pass is waiting or running.
  void WaitIdle();

 private:
  void Run();

  std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // the one slot
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_COALESCING_TASK_H_
