// A first-in first-out queue with a fixed room, between one producing and one
// consuming task: Push waits while the queue is full, Pop while it is empty.
// Close wakes both sides: Push then drops, Pop drains what is left and then
// returns nothing. Thread-safe.
//
// The data-change subscriptions use it between the publishing task and their
// callback task.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_BOUNDED_QUEUE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_BOUNDED_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace fl::opcua {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The oldest item; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    bool was_full;
    return Pop(&was_full);
  }

  // The same, also telling whether the queue was full (capacity items
  // waiting) at the moment the item was taken.
  std::optional<T> Pop(bool* was_full) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    *was_full = items_.size() >= capacity_;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_BOUNDED_QUEUE_H_
