// Terminal layer: a small unbounded queue between threads, with a timed
// wait. The input thread sends terminal events into one; the UI thread waits
// on it with a deadline and then drains what is already there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tallmap::term {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // Queues `value`; false (and nothing queued) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest value, waiting for one until `deadline`; nothing when the
  // deadline passed or the channel is closed and empty.
  std::optional<T> recv_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    return take(lock);
  }

  // The oldest value if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // Refuses further sends and wakes every waiter; queued values can still
  // be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;       // guards queue_ and closed_
  std::condition_variable ready_;  // signalled on send and close
  std::deque<T> queue_;            // values in sending order
  bool closed_ = false;            // no more sends accepted
};

}  // namespace tallmap::term
