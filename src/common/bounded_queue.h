// A first-in first-out queue with a room of fixed size, between one
// producing and one consuming thread. Push never waits: an item that finds the
// room full waits in line behind it (backlogged() is then true), and each
// item the consumer takes lets the first of the line into the room, so the
// room stays full while the line lasts. Pop waits while the queue is empty;
// it tells whether the room was full at the moment it took the item and
// whether that took the last item of the line into the room (a producer
// that holds back while items wait in line may go on). Close wakes the
// consumer: Push then drops, Pop drains what is left and then returns
// nothing. PopUntil waits up to a deadline. Thread-safe.
//
// The OPC UA data-change subscriptions use it between the publishing (on the
// client's event loop, which must never wait) and their callback thread.
#ifndef FEEDING_LOGGER_COMMON_BOUNDED_QUEUE_H_
#define FEEDING_LOGGER_COMMON_BOUNDED_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace fl {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed (the item is dropped).
  bool Push(T item) {
    MutexLock lock(&mu_);
    if (closed_) return false;
    if (line_.empty() && room_.size() < capacity_) {
      room_.push_back(std::move(item));
    } else {
      line_.push_back(std::move(item));
    }
    not_empty_.Signal();
    return true;
  }

  // What Pop tells besides the item.
  struct Taken {
    bool room_was_full = false;  // capacity items were in the room
    bool line_ended = false;     // the last item of the line moved into the room
  };

  // The oldest item; nothing once the queue is closed and empty.
  std::optional<T> Pop(Taken* taken = nullptr) {
    MutexLock lock(&mu_);
    not_empty_.Wait(&mu_,
                    [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !room_.empty(); });
    return TakeFront(taken);
  }

  // The same, waiting at most until `deadline`: nothing also when it passed
  // with the queue still empty (closed() tells the two apart).
  template <class Clock, class Duration>
  std::optional<T> PopUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                            Taken* taken = nullptr) {
    MutexLock lock(&mu_);
    (void)not_empty_.WaitUntil(&mu_, deadline, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return closed_ || !room_.empty();
    });
    return TakeFront(taken);
  }

  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
    not_empty_.SignalAll();
  }
  bool closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Items in the room (not those in line behind it).
  size_t size() const {
    MutexLock lock(&mu_);
    return room_.size();
  }
  // True while items wait in line behind the full room.
  bool backlogged() const {
    MutexLock lock(&mu_);
    return !line_.empty();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> TakeFront(Taken* taken) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Taken t;
    t.room_was_full = room_.size() >= capacity_;
    if (room_.empty()) {
      if (taken != nullptr) *taken = t;
      return std::nullopt;
    }
    T item = std::move(room_.front());
    room_.pop_front();
    if (!line_.empty()) {
      room_.push_back(std::move(line_.front()));
      line_.pop_front();
      t.line_ended = line_.empty();
    }
    if (taken != nullptr) *taken = t;
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  std::deque<T> room_ GUARDED_BY(mu_);
  std::deque<T> line_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_BOUNDED_QUEUE_H_
