// What the browser tests share: a counter of the browser's wake calls, which
// its helper thread and its live scan make from their own threads, and a
// spawner that starts nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/browse/opener.h"

namespace tallmap {

// Counts the browser's wake calls, from any thread.
struct Wakes {
  std::mutex mu;               // guards count
  std::condition_variable cv;  // signalled at each wake
  int count = 0;               // wake calls so far

  // The callable to hand the browser as its `wake`.
  std::function<void()> wake() {
    return [this] {
      std::lock_guard lock(mu);
      count++;
      cv.notify_all();
    };
  }
  // The wake calls so far.
  int seen() {
    std::lock_guard lock(mu);
    return count;
  }
  // Waits until the count passes `seen`; false after 30 s.
  bool wait_past(int seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count > seen; });
  }
};

// A spawner that starts nothing and reports success.
inline const Spawner no_spawn = [](const std::string&,
                                   const std::vector<std::string>&) -> Result<void> { return {}; };

}  // namespace tallmap
