// The event loop of one OPC UA connection: one thread that waits for the
// connection's socket, its timers and the work posted to it, and runs
// whatever is due. The secure channel reads its socket through it, the
// session keeps its timers (keep-alive, reconnection) and its publish cycle
// on it.
//
// A thread that waits for the answer to its own request drives the loop
// itself (Await): when no other thread is reading the socket it takes the
// socket from the loop thread, without waking it, reads until its answer is
// in and hands the socket back. So a request on a quiet connection costs the
// caller one sleep and no hand-off between threads; the loop thread wakes
// only for what nobody waits for (a Publish answer, a timer).
//
// Timers and posted work run on the loop thread only, one at a time, in the
// order they are due. Scheduling wakes the loop thread only when it would
// otherwise sleep past the new deadline.
//
// Threads: every method may be called from any thread.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_EVENT_LOOP_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_EVENT_LOOP_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "common/named_thread.h"
#include "opcua/transport/clock.h"

namespace fl::opcua {

class EventLoop {
 public:
  using TimerId = uint64_t;

  // The loop of one owner (the session; an endpoint query for its one
  // channel), which outlives every channel and timer on it. The thread,
  // "opcua-loop", starts with Start. The clock is the real one when null.
  explicit EventLoop(std::shared_ptr<Clock> clock = nullptr);
  // Stop(); never on the loop thread itself (a callback must not destroy
  // the loop's owner).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the loop's descriptors and starts its thread.
  Status Start() LOCKS_EXCLUDED(mu_);
  // Ends the thread after the callback in hand and joins it (from the loop
  // thread itself: the thread ends when the callback returns, and the
  // destructor joins it); timers and posted work not yet run are dropped.
  // Idempotent.
  void Stop() LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<Clock>& clock() const { return clock_; }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Watches `fd` for bytes to read: `on_readable` then runs, on the loop
  // thread or on a thread in Await, never on two threads at once. It must
  // read what is there (or fail the connection), or it is called again at
  // once. One descriptor at a time; Watch replaces the one before.
  void Watch(int fd, std::function<void()> on_readable) LOCKS_EXCLUDED(mu_);
  // Stops watching `fd` (when it is the one watched). A call of on_readable
  // in progress on another thread may still finish.
  void Unwatch(int fd) LOCKS_EXCLUDED(mu_);

  // Runs `fn` on the loop thread at `when` (on the loop's clock).
  TimerId At(Clock::TimePoint when, std::function<void()> fn) LOCKS_EXCLUDED(mu_);
  void Cancel(TimerId id) LOCKS_EXCLUDED(mu_);
  // Runs `fn` on the loop thread as soon as it can.
  void Post(std::function<void()> fn) LOCKS_EXCLUDED(mu_);

  // Blocks until done() is true or the clock reaches `deadline`, reading the
  // watched socket meanwhile whenever no other thread does; returns done().
  // done() is called with the loop's lock held and must only read state that
  // its setter changes before calling Notify(). On the loop thread (from a
  // timer or posted work) it reads the socket too, and runs no timers or
  // posted work until it returns.
  bool Await(const std::function<bool()>& done, Clock::TimePoint deadline) LOCKS_EXCLUDED(mu_);
  // Wakes the threads in Await to check their done() again.
  void Notify() LOCKS_EXCLUDED(mu_);

 private:
  struct Wake;  // the eventfd that wakes the loop thread
  enum class Reader { kNone, kLoop, kCaller };

  void Run() LOCKS_EXCLUDED(mu_);
  // Takes the reader role for the calling thread if it is free.
  bool TakeReader() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReleaseReader() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Calls on_readable_ with the reader role held, with mu_ released meanwhile.
  void ReadSocket() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WakeLoopIfSleepingPast(Clock::TimePoint when) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Register(bool add) EXCLUSIVE_LOCKS_REQUIRED(mu_);  // epoll add/del of fd_

  const std::shared_ptr<Clock> clock_;
  std::unique_ptr<Wake> wake_;  // set up by Start, before the thread runs
  int epoll_fd_ = -1;           // likewise

  Mutex mu_;
  CondVar changed_;  // done() may have changed, or the reader role is free
  int fd_ GUARDED_BY(mu_) = -1;
  std::function<void()> on_readable_ GUARDED_BY(mu_);
  bool registered_ GUARDED_BY(mu_) = false;  // fd_ is in the epoll set
  Reader reader_ GUARDED_BY(mu_) = Reader::kNone;
  std::multimap<Clock::TimePoint, std::pair<TimerId, std::function<void()>>> timers_
      GUARDED_BY(mu_);
  std::map<TimerId, Clock::TimePoint> timer_deadlines_ GUARDED_BY(mu_);
  TimerId last_timer_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
  Clock::TimePoint sleeping_until_ GUARDED_BY(mu_) = Clock::TimePoint::min();  // min: awake
  bool stopping_ GUARDED_BY(mu_) = false;

  NamedThread thread_;
  std::atomic<std::thread::id> thread_id_;  // the loop thread's, once it runs
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_EVENT_LOOP_H_
