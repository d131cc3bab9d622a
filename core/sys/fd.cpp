// Errors from errno and exceptions, owned descriptors, and the read and
// write loops that retry after signals and partial transfers, so that no
// caller hand-writes one. read_all reads one byte past its bound to tell a
// file that is too long from one that just fits.
#include "core/sys/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tallmap {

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
    // write(2) taking nothing from a non-empty buffer would loop forever.
    if (n == 0) return Error::from_errno(EIO);
    done += size_t(n);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> read_all(int fd, size_t max_bytes) {
  std::vector<uint8_t> out;
  // A regular file says its size: one block then, not a string of copies.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) < max_bytes)
    out.reserve(size_t(st.st_size) + 1);
  size_t chunk = 64 * 1024;
  for (;;) {
    if (out.size() >= max_bytes + 1) break;
    // Fill what is reserved before growing; one byte past the bound tells
    // a file that is too long from one that just fits.
    size_t room = out.capacity() > out.size() ? out.capacity() - out.size() : chunk;
    size_t want = std::min(room, max_bytes + 1 - out.size());
    size_t at = out.size();
    out.resize(at + want);
    ssize_t n = retry_eintr([&] { return ::read(fd, out.data() + at, want); });
    if (n < 0) return Error::from_errno(errno);
    out.resize(at + size_t(n));
    if (n == 0) return out;
  }
  return Error::limit(fmt::format("over {} bytes", max_bytes));
}

Result<size_t> read_up_to(int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf.data() + got, buf.size() - got); });
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

Result<size_t> read_up_to_at(int fd, std::span<uint8_t> buf, uint64_t at) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = retry_eintr(
        [&] { return ::pread(fd, buf.data() + got, buf.size() - got, off_t(at + got)); });
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

}  // namespace tallmap
