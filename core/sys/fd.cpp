#include "core/sys/fd.h"

#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace tallmap {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::from_errno(int errnum) { return {Kind::Os, errnum, os_error_text(errnum)}; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd> open_at(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return Error::from_errno(errno);
  return Fd(fd);
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return Error::from_errno(errno);
    done += size_t(n);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> read_all(int fd, size_t max_bytes) {
  std::vector<uint8_t> out;
  size_t chunk = 64 * 1024;
  for (;;) {
    if (out.size() >= max_bytes + 1) break;
    size_t want = std::min(chunk, max_bytes + 1 - out.size());
    size_t at = out.size();
    out.resize(at + want);
    ssize_t n = retry_eintr([&] { return ::read(fd, out.data() + at, want); });
    if (n < 0) return Error::from_errno(errno);
    out.resize(at + size_t(n));
    if (n == 0) return out;
  }
  return Error::limit(fmt::format("over {} bytes", max_bytes));
}

}  // namespace tallmap
