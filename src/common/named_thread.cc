#include "common/named_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fl {

NamedThread::NamedThread(const char* name, std::function<void()> body) {
  Start(name, std::move(body));
}

NamedThread::~NamedThread() { Join(); }

void NamedThread::Start(const char* name, std::function<void()> body) {
  Join();
  MutexLock lock(&mu_);
  thread_ = std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  id_ = thread_.get_id();
}

void NamedThread::Join() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    if (id_ == std::this_thread::get_id()) {  // also while another thread joins it
      std::fputs("internal error: a thread joins itself\n", stderr);
      std::abort();
    }
    if (!thread_.joinable()) {
      joined_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !joining_; });
      return;
    }
    thread = std::move(thread_);
    joining_ = true;
  }
  thread.join();
  {
    MutexLock lock(&mu_);
    joining_ = false;
    id_ = std::thread::id();
  }
  joined_.SignalAll();
}

bool NamedThread::IsCurrent() const {
  MutexLock lock(&mu_);
  return id_ == std::this_thread::get_id();
}

}  // namespace fl
