/*
 * Runs the timers, posted work and socket reads of one connection, keeping shared state under mu_
 * and releasing it around those callbacks. Run takes one due timer or else one posted item per
 * pass, and sleeps in epoll_wait only when neither is left. reader_ decides who reads the socket:
 * a waiting thread other than the loop's takes the descriptor out of the epoll set, polls it
 * itself and puts it back. An eventfd cuts the loop thread's sleep short.
 */
#include "opcua/transport/event_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace fl::opcua {

namespace {

// A caller waiting on a clock that moves only by hand looks at it again this
// often (tests only: the real clock tells how long to sleep).
constexpr int kHandClockPollMs = 10;

// A negative result for a finite deadline would make poll wait forever, so such a wait is cut into
// 10 ms steps. A deadline of max keeps the negative value.
int CallerTimeoutMs(const Clock& clock, Clock::TimePoint deadline) {
  int ms = PollTimeoutMs(clock, deadline);
  if (ms < 0 && deadline != Clock::TimePoint::max()) return kHandClockPollMs;
  return ms;
}

}  // namespace

struct EventLoop::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
  }
  // Reading resets the eventfd's counter, so several signals make one wake-up. Left unread, it
  // would make the next epoll_wait return at once.
  void Drain() const {
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof(count));
  }
};

EventLoop::EventLoop(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()), wake_(std::make_unique<Wake>()) {}

EventLoop::~EventLoop() {
  Stop();
  thread_.Join();
  // The watcher holds a bare pointer to the Wake, so it has to go before wake_ is destroyed.
  clock_->RemoveWatcher(this);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

Status EventLoop::Start() {
  wake_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (wake_->fd < 0 || epoll_fd_ < 0) {
    return Error(StrCat("cannot make the connection's event loop: ", std::strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_->fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_->fd, &ev) != 0) {
    return Error(StrCat("cannot make the connection's event loop: ", std::strerror(errno)));
  }
  clock_->AddWatcher(this, [wake = wake_.get()] { wake->Signal(); });
  {
    MutexLock lock(&mu_);
    // A Watch before Start found no epoll set and could only store fd_, so it is registered now.
    if (fd_ >= 0 && reader_ != Reader::kCaller) Register(true);
  }
  thread_.Start("opcua-loop", [this] { Run(); });
  return OkStatus();
}

void EventLoop::Stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    timers_.clear();
    timer_deadlines_.clear();
    posted_.clear();
    if (wake_->fd >= 0) wake_->Signal();
  }
  changed_.SignalAll();
  if (!InLoopThread()) thread_.Join();
}

void EventLoop::Register(bool add) {
  if (epoll_fd_ < 0 || registered_ == add) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd_;
  if (epoll_ctl(epoll_fd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd_, &ev) == 0) registered_ = add;
}

void EventLoop::Watch(int fd, std::function<void()> on_readable) {
  MutexLock lock(&mu_);
  // Register acts on fd_, so the old descriptor must leave the epoll set before fd_ changes.
  Register(false);
  fd_ = fd;
  on_readable_ = std::move(on_readable);
  if (reader_ != Reader::kCaller) Register(true);
}

void EventLoop::Unwatch(int fd) {
  std::function<void()> dropped;  // released outside mu_
  {
    MutexLock lock(&mu_);
    if (fd_ != fd) return;
    Register(false);
    fd_ = -1;
    dropped = std::move(on_readable_);
    on_readable_ = nullptr;
  }
  changed_.SignalAll();
}

// With the loop asleep until 500 ms, a timer for 300 signals it and one for 700 does not. An awake
// loop needs no signal, since it looks at timers and posted work again before it sleeps.
void EventLoop::WakeLoopIfSleepingPast(Clock::TimePoint when) {
  if (sleeping_until_ == Clock::TimePoint::min() || when >= sleeping_until_) return;
  sleeping_until_ = Clock::TimePoint::min();  // one wake-up is enough
  wake_->Signal();
}

EventLoop::TimerId EventLoop::At(Clock::TimePoint when, std::function<void()> fn) {
  MutexLock lock(&mu_);
  TimerId id = ++last_timer_;
  if (stopping_) return id;
  // A multimap keeps equal keys in insertion order, so timers with the same deadline run in the
  // order they were added.
  timers_.emplace(when, std::make_pair(id, std::move(fn)));
  timer_deadlines_[id] = when;
  WakeLoopIfSleepingPast(when);
  return id;
}

void EventLoop::Cancel(TimerId id) {
  MutexLock lock(&mu_);
  auto it = timer_deadlines_.find(id);
  // A timer that has started is in neither map, so Cancel does nothing and does not wait for it.
  if (it == timer_deadlines_.end()) return;
  auto [first, last] = timers_.equal_range(it->second);
  for (auto t = first; t != last; ++t) {
    if (t->second.first == id) {
      timers_.erase(t);
      break;
    }
  }
  timer_deadlines_.erase(it);
}

void EventLoop::Post(std::function<void()> fn) {
  MutexLock lock(&mu_);
  if (stopping_) return;
  posted_.push_back(std::move(fn));
  WakeLoopIfSleepingPast(Clock::TimePoint::min());
}

void EventLoop::Notify() {
  // Taking the lock orders this after a waiter's check of done().
  { MutexLock lock(&mu_); }
  changed_.SignalAll();
}

bool EventLoop::TakeReader() {
  if (fd_ < 0 || reader_ != Reader::kNone) return false;
  if (InLoopThread()) {
    reader_ = Reader::kLoop;  // the loop thread is not in epoll_wait now
  } else {
    reader_ = Reader::kCaller;
    Register(false);  // the loop thread stops watching; it is not woken
  }
  return true;
}

void EventLoop::ReleaseReader() {
  reader_ = Reader::kNone;
  if (fd_ >= 0) Register(true);  // wakes the loop thread if bytes wait already
  changed_.SignalAll();
}

void EventLoop::ReadSocket() {
  // The copy keeps the callback alive if Watch or Unwatch replaces on_readable_ while mu_ is
  // released. It is cleared before relocking so that its captures are not destroyed under the
  // lock.
  std::function<void()> on_readable = on_readable_;
  if (!on_readable) return;
  mu_.Unlock();
  on_readable();
  on_readable = nullptr;
  mu_.Lock();
}

bool EventLoop::Await(const std::function<bool()>& done, Clock::TimePoint deadline) {
  MutexLock lock(&mu_);
  int reading = -1;  // the descriptor this thread reads, while it holds the reader role
  while (!done() && clock_->Now() < deadline) {
    if (reading >= 0 && fd_ != reading) {  // the socket was replaced or dropped
      ReleaseReader();
      reading = -1;
    }
    if (reading < 0 && TakeReader()) reading = fd_;
    if (reading >= 0) {
      mu_.Unlock();
      pollfd p{reading, POLLIN, 0};
      int n = poll(&p, 1, CallerTimeoutMs(*clock_, deadline));
      mu_.Lock();
      // fd_ may have changed during the poll, and the result then belongs to a descriptor no
      // longer watched.
      if (n > 0 && fd_ == reading) ReadSocket();
      continue;
    }
    int ms = CallerTimeoutMs(*clock_, deadline);
    if (ms < 0) {
      changed_.Wait(&mu_);
    } else {
      changed_.WaitUntil(&mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    }
  }
  if (reading >= 0) ReleaseReader();
  return done();
}

void EventLoop::Run() {
  thread_id_.store(std::this_thread::get_id());
  MutexLock lock(&mu_);
  while (!stopping_) {
    const Clock::TimePoint now = clock_->Now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      auto first = timers_.begin();
      // The timer leaves both maps before mu_ is released, so the callback may itself call At or
      // Cancel.
      std::function<void()> fn = std::move(first->second.second);
      timer_deadlines_.erase(first->second.first);
      timers_.erase(first);
      mu_.Unlock();
      fn();
      fn = nullptr;
      mu_.Lock();
      continue;
    }
    if (!posted_.empty()) {
      std::function<void()> fn = std::move(posted_.front());
      posted_.pop_front();
      mu_.Unlock();
      fn();
      fn = nullptr;
      mu_.Lock();
      continue;
    }
    const Clock::TimePoint next =
        timers_.empty() ? Clock::TimePoint::max() : timers_.begin()->first;
    const int timeout = PollTimeoutMs(*clock_, next);
    // Set before mu_ is released, so an At or Post from here on knows whether to signal. The
    // eventfd keeps that signal even if epoll_wait has not begun.
    sleeping_until_ = next;
    mu_.Unlock();
    epoll_event events[2];
    int n = epoll_wait(epoll_fd_, events, 2, timeout);
    mu_.Lock();
    sleeping_until_ = Clock::TimePoint::min();
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_->fd) {
        wake_->Drain();
        changed_.SignalAll();  // a clock moved by hand: waiters look at it again
      } else if (events[i].data.fd == fd_) {
        readable = true;
      }
    }
    // A thread in Await may have taken the reader role after epoll_wait reported the socket, and
    // the bytes are then its to read.
    if (readable && reader_ == Reader::kNone && fd_ >= 0) {
      reader_ = Reader::kLoop;
      ReadSocket();
      reader_ = Reader::kNone;
      changed_.SignalAll();
    }
  }
}

}  // namespace fl::opcua
