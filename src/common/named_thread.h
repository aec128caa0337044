// A thread with a name and one owner: it carries its name (at most 15
// characters, the kernel's limit, shown by ps and top) from its first
// instruction on, and its owner joins it, at the latest when the NamedThread
// is destroyed. No thread of the process is detached.
//
//   NamedThread worker_;                      // no thread yet
//   worker_.Start("backlog", [this] { Run(); });
//   ...
//   worker_.Join();                           // or the destructor
//
// Start and Join may be called from any thread, also at once: Join returns
// once the thread has ended, whoever else joins it meanwhile. A thread that
// joins itself is a broken invariant (the process aborts with a line on
// standard error); a header whose class owns a NamedThread says which of its
// methods must not run on it.
#ifndef FEEDING_LOGGER_COMMON_NAMED_THREAD_H_
#define FEEDING_LOGGER_COMMON_NAMED_THREAD_H_

#include <functional>
#include <thread>

#include "common/mutex.h"

namespace fl {

class NamedThread {
 public:
  NamedThread() = default;
  // Start(name, body).
  NamedThread(const char* name, std::function<void()> body);
  // Join().
  ~NamedThread();
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  // Runs `body` on a new thread named `name`. A thread started before is
  // joined first (it must have ended or be about to end: Start waits for it).
  void Start(const char* name, std::function<void()> body) LOCKS_EXCLUDED(mu_);

  // Waits until the thread has ended; at once when none was started or it
  // was joined already.
  void Join() LOCKS_EXCLUDED(mu_);

  // True on the thread itself.
  bool IsCurrent() const LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  CondVar joined_;
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id id_ GUARDED_BY(mu_);
  bool joining_ GUARDED_BY(mu_) = false;  // a Join waits for the thread outside mu_
};

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_NAMED_THREAD_H_
