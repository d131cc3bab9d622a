// System layer: opening folders without leaving a tree and reading their
// raw entries through getdents64, the primitives both the scan and the
// disk queries stand on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/result.h"

namespace tallmap {

// glibc spells O_LARGEFILE as 0 on x86-64, where the kernel implies it; the
// kernel's bit is passed anyway so the flags read the same in a trace as on
// every other target.
#if defined(__x86_64__)
inline constexpr int LARGEFILE_FLAG = 0x8000;
#else
inline constexpr int LARGEFILE_FLAG = O_LARGEFILE;
#endif

inline constexpr int ROOT_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | LARGEFILE_FLAG;
inline constexpr int CHILD_OPEN_FLAGS = ROOT_OPEN_FLAGS | O_NOFOLLOW;
#if defined(__x86_64__)
static_assert(ROOT_OPEN_FLAGS == 0x98000 && CHILD_OPEN_FLAGS == 0xB8000);
#endif

// Opens the scan root; a symbolic link given as the root is followed. A
// path holding a NUL byte fails with EINVAL.
Result<Fd> open_root(std::string_view path);
// Opens a folder relative to its parent; `name_z` ends with its NUL.
// Never follows a symbolic link.
Result<Fd> open_child(int parent_fd, std::string_view name_z);
// Opens "." of `base_fd`, then each name in turn, never following links,
// every open with `flags` (O_NOFOLLOW is added). A name that is not a
// single entry name (a slash, "..", empty) fails with EINVAL.
Result<Fd> open_by_components(int base_fd, std::span<const std::string_view> names,
                              int flags = CHILD_OPEN_FLAGS);

// Status of an entry of `dirfd` itself, never of a link's target: 0 or the
// errno. Kept as a plain number: it runs once per entry of every folder.
int stat_entry(int dirfd, const char* name_z, struct stat& st);

// `name_z` ends in its NUL, so the literals are compared with theirs.
inline bool is_dot_or_dotdot(std::string_view name_z) {
  // NOLINTNEXTLINE(bugprone-string-constructor): the length takes in the NUL
  return name_z == std::string_view(".", 2) || name_z == std::string_view("..", 3);
}

// Raw entries of one folder, read with getdents64 into the calling thread's
// reusable buffer. Does not own `fd` and moves its read position.
class DirStream {
 public:
  struct Entry {
    std::string_view name_z;  // the entry's name including its NUL
  };
  explicit DirStream(int fd);
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  // True with `out` set for the next entry; false at the end or on error
  // (then `error()` is non-zero).
  bool next(Entry& out);
  int error() const { return error_; }

 private:
  bool refill();

  int fd_;                  // the folder being read, not owned
  std::vector<char>& buf_;  // the calling thread's getdents buffer
  size_t pos_ = 0;          // next record in buf_
  size_t end_ = 0;          // bytes of buf_ filled by the last read
  int error_ = 0;           // errno of the failed read, or 0
  bool eof_ = false;        // no more entries will come
};

}  // namespace tallmap
