// System layer: owning file descriptors and the loops every read, write and
// interruptible call needs, written once.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/result.h"

namespace tallmap {

// Calls `call` again while it fails with EINTR; returns its last result.
// `call` reports failure as a negative value with errno set.
template <class Call>
auto retry_eintr(Call call) {
  auto r = call();
  while (r < 0 && errno == EINTR) r = call();
  return r;
}

// A file descriptor closed when its owner goes; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (close errors are not actionable here).
  void reset();

 private:
  int fd_ = -1;  // the owned descriptor, or -1
};

// openat(2) repeated on EINTR; O_CLOEXEC is always added.
Result<Fd> open_at(int dirfd, const char* path, int flags, mode_t mode = 0);

// Writes every byte, repeating short writes and EINTR; a write that takes
// nothing is EIO.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);
Result<void> write_all(int fd, std::string_view bytes);

// Reads until end of file, refusing more than `max_bytes` with a Limit error
// rather than growing without bound.
Result<std::vector<uint8_t>> read_all(int fd, size_t max_bytes);

// Fills `buf` from the current position, repeating short reads and EINTR;
// fewer bytes only at end of file. Returns the count read.
Result<size_t> read_up_to(int fd, std::span<uint8_t> buf);
// The same from offset `at`, leaving the file position alone.
Result<size_t> read_up_to_at(int fd, std::span<uint8_t> buf, uint64_t at);

}  // namespace tallmap
