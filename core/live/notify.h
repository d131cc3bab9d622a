// Kernel change notification, the parts that need no state: the watch
// flags, the filesystems whose changes the kernel cannot see, the walk over
// the records a read returns, the pacing rule of following only shown
// folders, and the small system interface through which every inotify and
// statfs call goes, so that a test can play an NFS root or a kernel that
// runs out of watches without touching the machine's limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/sys/clock.h"

namespace tallmap {

// What a watch reports: modify, attrib, close-write, moved from/to,
// create, delete, delete-self and move-self; never access, open or a
// close without writing, which would turn every read into a relist.
inline constexpr uint32_t WATCH_MASK = 0xFCE;
inline constexpr uint32_t NOTIFY_ONLYDIR = 0x01000000;      // refuse anything but a folder
inline constexpr uint32_t NOTIFY_DONT_FOLLOW = 0x02000000;  // never through a link
// The root may be given as a link to a folder; nothing below it is
// followed through links.
inline constexpr uint32_t WATCH_FLAGS_ROOT = WATCH_MASK | NOTIFY_ONLYDIR;
inline constexpr uint32_t WATCH_FLAGS_INNER = WATCH_MASK | NOTIFY_ONLYDIR | NOTIFY_DONT_FOLLOW;
// Through an open descriptor ("/proc/self/fd/N") the last component is a
// magic link that must be followed, or the kernel would look at the link
// itself. The descriptor was opened without following links, so no link
// is followed into the tree either way.
inline constexpr uint32_t WATCH_FLAGS_BY_FD = WATCH_MASK | NOTIFY_ONLYDIR;

inline constexpr int NOTIFY_INIT_FLAGS = 0x80800;  // non-blocking, closed on exec
inline constexpr size_t NOTIFY_READ_BYTES = 4096;

// Event bits that are acted on; every other bit is a change inside the
// watched folder.
inline constexpr uint32_t EVENT_Q_OVERFLOW = 0x4000;
inline constexpr uint32_t EVENT_IGNORED = 0x8000;
inline constexpr uint32_t EVENT_SELF = 0x2C00;  // unmount, move-self, delete-self

// Filesystem magics (statfs f_type) on which other machines change files
// without the kernel hearing of it: SMB2, CIFS, SMB, NFS, Ceph, 9p, GFS2,
// Lustre (two values), GPFS, OpenAFS, FUSE, kAFS, Coda, OCFS2.
inline constexpr uint32_t UNWATCHED_MAGICS[] = {
    0xFE534D42, 0xFF534D42, 0x0000517B, 0x00006969, 0x00C36400, 0x01021997, 0x01161970, 0x0BD00BD0,
    0x20030528, 0x47504653, 0x5346414F, 0x65735546, 0x6B414653, 0x73757245, 0x7461636F,
};

// Whether a folder on a filesystem of this type can be watched; a failed
// statfs (no type) cannot.
bool watchable_filesystem(std::optional<uint32_t> type);

// Every system call of change notification. Calls report failure as the
// system does: -1 with errno set. Implementations must be thread-safe:
// a scan adds watches from many threads at once.
class NotifySystem {
 public:
  virtual ~NotifySystem() = default;
  // The filesystem magic of `path` (statfs, following links) as an
  // unsigned 32-bit number, or nothing when statfs fails.
  virtual std::optional<uint32_t> filesystem_type(const char* path) = 0;
  // A new notification descriptor with NOTIFY_INIT_FLAGS; whoever gets it
  // closes it with close(2).
  virtual int init() = 0;
  virtual int add_watch(int fd, const char* path, uint32_t flags) = 0;
  virtual int rm_watch(int fd, int wd) = 0;
  // One non-blocking read of pending records.
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
};

// The real system calls; one instance for the whole process.
std::shared_ptr<NotifySystem> real_notify_system();

// One notification record as read: the name and cookie are never used.
struct NotifyRecord {
  int32_t wd = 0;     // the watch it came from (-1 for a queue overflow)
  uint32_t mask = 0;  // what happened
};

// Calls `fn` for each whole record in `bytes` (wd, mask, cookie, len, then
// len bytes of name); a record cut short by the end of the bytes ends the
// walk.
template <class Fn>
void for_each_record(std::span<const uint8_t> bytes, Fn&& fn) {
  size_t at = 0;
  while (bytes.size() - at >= 16) {
    NotifyRecord r;
    uint32_t len = 0;
    std::memcpy(&r.wd, bytes.data() + at, 4);
    std::memcpy(&r.mask, bytes.data() + at + 4, 4);
    std::memcpy(&len, bytes.data() + at + 12, 4);
    if (len > bytes.size() - at - 16) return;
    fn(r);
    at += 16 + size_t(len);
  }
}

// ---- Following only the folders shown ----

// A relist may take no more than a tenth of the time, and a folder that
// cannot be watched is polled at most every two seconds.
inline constexpr int64_t RELIST_PACE_FACTOR = 10;
inline constexpr Clock::duration POLL_FLOOR = std::chrono::seconds(2);

// How often a live scan that could not watch every folder asks the kernel
// again: watches freed by other programs come back within this.
inline constexpr Clock::duration WATCH_RETRY = std::chrono::seconds(3);

// What one tick may do, given how long the last relist took and how long
// ago it ended.
struct Pacing {
  bool poll;    // unwatched followed folders are due to be listed again
  bool relist;  // dirty folders may be relisted now (if there are any)
};

// Pure: poll when elapsed >= max(10 x last, 2 s), relist when elapsed >=
// 10 x last; exactly equal counts as due. Negative durations (a clock
// that went backwards) count as zero.
Pacing shown_pacing(Clock::duration last_relist, Clock::duration elapsed);

}  // namespace tallmap
