// Reading folders through getdents64 directly, one growing buffer per
// thread: readdir(3) would allocate a DIR per folder and hide the read
// size. The buffer doubles after a read that nearly fills it, up to a
// bound, so a huge folder takes few system calls and a small one costs
// nothing new. Every open below the root refuses symlinks, and opening by
// components refuses names that could step elsewhere ("..", "a/b").
#include "core/sys/dir.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/sys/text.h"

namespace tallmap {
namespace {

constexpr size_t BUFFER_START = 4096;
constexpr size_t BUFFER_MAX = 64 * 1024;

// One buffer per thread, kept between folders so that listing allocates
// nothing once it has grown to fit the largest folders seen.
std::vector<char>& thread_buffer() {
  thread_local std::vector<char> buf(BUFFER_START);
  return buf;
}

// The kernel's linux_dirent64 layout.
struct RawDirent {
  uint64_t d_ino;     // inode number
  int64_t d_off;      // position of the next record
  uint16_t d_reclen;  // length of this record
  uint8_t d_type;     // file type, unused: the status call is authoritative
  char d_name[1];     // NUL-terminated name
};

Result<Fd> open_plain(int dirfd, const char* path, int flags) {
  int fd = retry_eintr([&] { return ::openat(dirfd, path, flags); });
  if (fd < 0) return Error::from_errno(errno);
  return Fd(fd);
}

}  // namespace

int stat_entry(int dirfd, const char* name_z, struct stat& st) {
  int r = retry_eintr([&] { return ::fstatat(dirfd, name_z, &st, AT_SYMLINK_NOFOLLOW); });
  return r == 0 ? 0 : errno;
}

Result<Fd> open_root(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
  std::string path_z(path);
  return open_plain(AT_FDCWD, path_z.c_str(), ROOT_OPEN_FLAGS);
}

Result<Fd> open_child(int parent_fd, std::string_view name_z) {
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): name_z ends in its NUL
  return open_plain(parent_fd, name_z.data(), CHILD_OPEN_FLAGS);
}

Result<Fd> open_by_components(int base_fd, std::span<const std::string_view> names, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  Result<Fd> cur = open_plain(base_fd, ".", flags);
  std::string name_z;  // openat needs the NUL a view may lack
  for (std::string_view name : names) {
    if (!cur.ok()) break;
    // O_NOFOLLOW guards only the last component of what openat resolves.
    if (!is_entry_name(name)) return Error::from_errno(EINVAL);
    name_z.assign(name);
    cur = open_plain(cur->get(), name_z.c_str(), flags);
  }
  return cur;
}

DirStream::DirStream(int fd) : fd_(fd), buf_(thread_buffer()) {}

bool DirStream::refill() {
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      end_ = size_t(n);
      // A nearly full read means a big folder: read more at a time.
      if (end_ * 2 > buf_.size() && buf_.size() < BUFFER_MAX) buf_.resize(buf_.size() * 2);
      return true;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINVAL && buf_.size() < BUFFER_MAX) {  // one entry does not fit
      buf_.resize(buf_.size() * 2);
      continue;
    }
    // A folder removed while it is read simply has no more entries.
    if (errno != ENOENT) error_ = errno;
    break;
  }
  eof_ = true;
  return false;
}

bool DirStream::next(Entry& out) {
  while (!eof_) {
    if (pos_ >= end_ && !refill()) return false;
    auto* d = reinterpret_cast<const RawDirent*>(buf_.data() + pos_);
    pos_ += d->d_reclen;
    const char* name = buf_.data() + (pos_ - d->d_reclen) + offsetof(RawDirent, d_name);
    out.name_z = std::string_view(name, std::strlen(name) + 1);
    return true;
  }
  return false;
}

}  // namespace tallmap
