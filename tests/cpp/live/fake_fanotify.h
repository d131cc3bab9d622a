// A fanotify kernel for tests that need no privilege: a group that reads
// only the records a test crafts, a mark that is accepted or refused at
// will, and handles made up from inode numbers, which open again only for
// folders this kernel handed a handle for and that still exist. Or, with
// `real` set, the real calls with the same records served first.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/fanotify.h"

namespace tallmap {

struct FakeFanotify final : FanotifySystem {
  // The real kernel for everything but crafted records and refusals.
  std::shared_ptr<FanotifySystem> kernel;
  std::atomic<int> init_error{0};        // init fails with this error number when set
  std::atomic<int> mark_error{0};        // the mark fails with this error number when set
  std::atomic<int> inits{0};             // calls of init
  std::atomic<int> opened_by_handle{0};  // calls of open_handle
  std::atomic<bool> no_handles{false};   // handle_of fails (EOPNOTSUPP) while set

  std::mutex mu;
  std::deque<std::vector<uint8_t>> crafted;  // served by read first
  std::map<uint64_t, std::string> paths;     // made-up handle (inode) -> path it was made for

  explicit FakeFanotify(bool real = false) {
    if (real) kernel = real_fanotify_system();
  }

  int init(unsigned flags, unsigned event_file_flags) override {
    inits++;
    if (int e = init_error.load()) {
      errno = e;
      return -1;
    }
    if (kernel) return kernel->init(flags, event_file_flags);
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // reads nothing
  }
  int mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path) override {
    if (int e = mark_error.load()) {
      errno = e;
      return -1;
    }
    return kernel ? kernel->mark(fd, flags, mask, dirfd, path) : 0;
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    std::unique_lock lock(mu);
    if (crafted.empty()) {
      lock.unlock();
      return kernel ? kernel->read(fd, buf, n) : ::read(fd, buf, n);
    }
    std::vector<uint8_t> b = std::move(crafted.front());
    crafted.pop_front();
    std::memcpy(buf, b.data(), std::min(n, b.size()));
    return ssize_t(std::min(n, b.size()));
  }
  int handle_of(int fd, FileHandle& out) override {
    if (no_handles) {
      errno = EOPNOTSUPP;
      return -1;
    }
    if (kernel) return kernel->handle_of(fd, out);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) return -1;
    uint64_t ino = st.st_ino;
    out.type = 0x4e;
    out.size = 8;
    std::memcpy(out.bytes, &ino, 8);
    std::lock_guard lock(mu);
    paths[ino] = std::string(path, size_t(n));
    return 0;
  }
  int open_handle(int mount_fd, const FileHandle& h) override {
    opened_by_handle++;
    if (kernel) return kernel->open_handle(mount_fd, h);
    uint64_t ino = 0;
    std::memcpy(&ino, h.bytes, 8);
    std::string path;
    {
      std::lock_guard lock(mu);
      auto it = paths.find(ino);
      if (h.size == 8 && it != paths.end()) path = it->second;
    }
    struct stat st{};
    // The folder must still be the one the handle was made for.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_ino != ino) {
      errno = ESTALE;
      return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  int open_folder(const char* path) override {
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  int open_parent(int fd) override {
    return ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  int stat_of(int fd, struct stat& out) override { return ::fstat(fd, &out); }

  // The handle of the folder at `path`, as this kernel makes them.
  FileHandle handle(const std::string& path) {
    FileHandle h;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      handle_of(fd, h);
      ::close(fd);
    }
    return h;
  }
  void push(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu);
    crafted.push_back(std::move(bytes));
  }
};

// An event's 24 bytes of metadata at the start of `b`, whose size is the
// event's length: version 3, no file descriptor.
inline void put_fan_metadata(std::vector<uint8_t>& b, uint64_t mask) {
  auto event_len = uint32_t(b.size());
  uint16_t meta = 24;
  int32_t nofd = -1;
  std::memcpy(b.data(), &event_len, 4);
  b[4] = 3;
  std::memcpy(b.data() + 6, &meta, 2);
  std::memcpy(b.data() + 8, &mask, 8);
  std::memcpy(b.data() + 16, &nofd, 4);
}

// One event record as the kernel lays it out: metadata, then a folder
// and name record (a folder-only record when `name` is null).
inline std::vector<uint8_t> fan_record(uint64_t mask, const FileHandle& h, const char* name = "f") {
  size_t name_len = name ? std::strlen(name) + 1 : 0;
  size_t info = 4 + 8 + 8 + h.size + name_len;
  info = (info + 3) / 4 * 4;
  std::vector<uint8_t> b(24 + info, 0);
  put_fan_metadata(b, mask);
  uint8_t* i = b.data() + 24;
  i[0] = name ? 2 : 3;
  auto len = uint16_t(info);
  std::memcpy(i + 2, &len, 2);
  std::memcpy(i + 12, &h.size, 4);
  std::memcpy(i + 16, &h.type, 4);
  std::memcpy(i + 20, h.bytes, h.size);
  if (name) std::memcpy(i + 20 + h.size, name, name_len - 1);
  return b;
}

// The record of a queue overflow: metadata alone.
inline std::vector<uint8_t> fan_overflow() {
  std::vector<uint8_t> b(24, 0);
  put_fan_metadata(b, FAN_BIT_OVERFLOW);
  return b;
}

}  // namespace tallmap
