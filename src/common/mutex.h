// Locking that clang's thread-safety analysis can check (-Wthread-safety):
//
//   GUARDED_BY(mu) ...        attribute macros; empty on compilers without the analysis
//   Mutex                     a std::mutex the analysis knows as a capability
//   MutexLock                 holds a Mutex for the lifetime of a scope
//   CondVar                   a std::condition_variable that waits on a Mutex
//
// Shared state names its mutex with GUARDED_BY; a private helper that expects
// the lock held says EXCLUSIVE_LOCKS_REQUIRED, a function that takes the lock
// itself says LOCKS_EXCLUDED. Every wait of a CondVar requires the Mutex it is
// given to be held, and a predicate it evaluates runs with that Mutex held, so
// a predicate lambda that reads guarded state says so:
//
//   cv_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_; });
#ifndef FEEDING_LOGGER_COMMON_MUTEX_H_
#define FEEDING_LOGGER_COMMON_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define FL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FL_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) FL_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) FL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) FL_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) FL_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fl {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Every wait requires `mu` held by the caller; it releases it while it blocks
// and holds it again when it returns. Waits may wake spuriously; the forms with
// a predicate wait until it is true. One CondVar waits on one Mutex only.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  template <class Predicate>
  void Wait(Mutex* mu, Predicate done) EXCLUSIVE_LOCKS_REQUIRED(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(mu);
  }

  // The value of `done` when it became true or `deadline` passed.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) EXCLUSIVE_LOCKS_REQUIRED(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(mu, deadline)) return done();
    }
    return true;
  }

  // As WaitUntil, with a deadline `timeout` from now on the steady clock.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(done));
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_MUTEX_H_
