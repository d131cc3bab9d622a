// A notification system for tests: the real calls, except what a test
// sets, and notification records laid out as the kernel lays them out.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/live/notify.h"

namespace tallmap {

// The real calls, except what a test sets: the filesystem type, a number
// of watches after which adding fails with ENOSPC, a failing init, and
// records served by read ahead of the kernel's. Every add and remove is
// recorded.
struct FakeNotify final : NotifySystem {
  std::shared_ptr<NotifySystem> real = real_notify_system();
  bool fake_type = false;
  std::optional<uint32_t> type;         // what statfs answers when fake_type
  std::atomic<bool> init_fails{false};  // set while running too
  std::atomic<int> allowed{INT_MAX};    // adds that may still succeed; set while running too

  std::mutex mu;
  std::vector<std::pair<std::string, uint32_t>> adds;  // (path, flags) of every add
  std::vector<int> rms;                                // every removed wd
  std::deque<std::vector<uint8_t>> crafted;            // served by read first

  std::optional<uint32_t> filesystem_type(const char* path) override {
    return fake_type ? type : real->filesystem_type(path);
  }
  int init() override {
    if (!init_fails) return real->init();
    errno = EMFILE;
    return -1;
  }
  int add_watch(int fd, const char* path, uint32_t flags) override {
    std::lock_guard lock(mu);
    adds.emplace_back(path, flags);
    if (allowed-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return real->add_watch(fd, path, flags);
  }
  int rm_watch(int fd, int wd) override {
    std::lock_guard lock(mu);
    rms.push_back(wd);
    return real->rm_watch(fd, wd);
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    std::unique_lock lock(mu);
    if (crafted.empty()) {
      lock.unlock();
      return real->read(fd, buf, n);
    }
    std::vector<uint8_t> b = std::move(crafted.front());
    crafted.pop_front();
    std::memcpy(buf, b.data(), std::min(n, b.size()));
    return ssize_t(std::min(n, b.size()));
  }
};

// One notification record as the kernel lays it out, name padded.
inline std::vector<uint8_t> record(int32_t wd, uint32_t mask, std::string_view name = {}) {
  uint32_t len = name.empty() ? 0 : uint32_t((name.size() + 16) / 16 * 16);
  std::vector<uint8_t> b(16 + len, 0);
  std::memcpy(b.data(), &wd, 4);
  std::memcpy(b.data() + 4, &mask, 4);
  std::memcpy(b.data() + 12, &len, 4);
  if (!name.empty()) std::memcpy(b.data() + 16, name.data(), name.size());
  return b;
}

}  // namespace tallmap
