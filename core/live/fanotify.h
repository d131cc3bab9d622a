// Following a whole filesystem through one mark: the flags of the group and
// of the mark, the walk over the event records a read returns, and the
// small system interface through which every fanotify and file-handle call
// goes, so that a test can play a kernel that refuses the mark, overflows
// or hands back handles of folders it never saw, without being root.
//
// A mark on a filesystem reports every change anywhere on it, and names the
// folder of each change by a file handle, not a path: an opaque string of
// bytes that stays the same for as long as the folder exists and is never
// given to another folder (filesystems put a generation number in it, so a
// reused inode number gets a new handle).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace tallmap {

// The group: notification only (never asked to permit anything), events
// name the folder by handle and the entry by name, non-blocking, closed on
// exec; event descriptors (never made with these flags) would be read-only.
inline constexpr unsigned FAN_GROUP_FLAGS = 0x00000C03;
inline constexpr unsigned FAN_EVENT_FILE_FLAGS = 0;  // O_RDONLY
// Add a mark on the whole filesystem that holds the path.
inline constexpr unsigned FAN_MARK_FLAGS = 0x00000101;

// What changes sizes: modify, attrib, close-write, moved from/to, create,
// delete, delete-self and move-self, on folders too.
inline constexpr uint64_t FAN_CHANGE_MASK = 0x40000FCE;
// Bits of a record's mask that are acted on.
inline constexpr uint64_t FAN_BIT_OVERFLOW = 0x4000;   // the queue overflowed
inline constexpr uint64_t FAN_BIT_SELF = 0x0C00;       // the object itself went away or moved
inline constexpr uint64_t FAN_BIT_ONDIR = 0x40000000;  // the object is a folder

// Reads are this big: a record with a handle and a long name takes about
// 300 bytes, and a full read serves many of them per system call.
inline constexpr size_t FAN_READ_BYTES = 16384;

// The longest handle a filesystem hands out (MAX_HANDLE_SZ).
inline constexpr size_t HANDLE_BYTES_MAX = 128;

// A folder's file handle: the filesystem's type of handle and its bytes.
struct FileHandle {
  int32_t type = 0;                      // which encoding the filesystem used
  uint32_t size = 0;                     // bytes used in `bytes`
  uint8_t bytes[HANDLE_BYTES_MAX] = {};  // the handle itself

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes), size_t(size)}; }
  bool operator==(const FileHandle& o) const {
    return type == o.type && size == o.size && std::memcmp(bytes, o.bytes, size) == 0;
  }
};

// Every system call of following a filesystem by mark. Calls report
// failure as the system does: -1 with errno set. Implementations must be
// thread-safe: a scan asks for handles from many threads at once.
class FanotifySystem {
 public:
  virtual ~FanotifySystem() = default;
  // fanotify_init; whoever gets the descriptor closes it with close(2).
  virtual int init(unsigned flags, unsigned event_file_flags) = 0;
  // fanotify_mark of `path` (relative to `dirfd`).
  virtual int mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path) = 0;
  // One non-blocking read of pending records.
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
  // The handle of the folder open as `fd` (name_to_handle_at with an empty
  // path): 0 on success.
  virtual int handle_of(int fd, FileHandle& out) = 0;
  // Opens the folder that `h` names (open_by_handle_at, read-only, a folder
  // only) on the filesystem that `mount_fd` lies on; ESTALE when it no
  // longer exists.
  virtual int open_handle(int mount_fd, const FileHandle& h) = 0;
  // Opens the folder at `path`, following links (the root may be one).
  virtual int open_folder(const char* path) = 0;
  // Opens the parent of the folder open as `fd` (openat "..").
  virtual int open_parent(int fd) = 0;
  // fstat.
  virtual int stat_of(int fd, struct stat& out) = 0;
};

// The real system calls; one instance for the whole process.
std::shared_ptr<FanotifySystem> real_fanotify_system();

// One event record as read: what happened, the folder by handle and the
// entry's name. The handle points into the bytes read.
struct FanRecord {
  uint64_t mask = 0;                // what happened
  const uint8_t* handle = nullptr;  // file_handle: u32 size, i32 type, bytes; null: none
  size_t handle_room = 0;           // bytes from `handle` to the end of its info record
  std::string_view name;  // the entry within the folder; empty or "." for the folder itself
};

// Reads a handle as a record carries it; false when it does not fit.
bool read_handle(const uint8_t* at, size_t room, FileHandle& out);

// Calls `fn` for each whole record in `bytes`: 24 bytes of metadata
// (event_len u32, version u8, reserved u8, metadata_len u16, mask u64,
// fd i32, pid i32), then info records (type u8, pad u8, len u16, then
// fsid u64 and a file_handle with, for a folder-and-name record, the name
// and a NUL). A record cut short ends the walk; an info record of another
// type is skipped.
template <class Fn>
void for_each_fan_record(std::span<const uint8_t> bytes, Fn&& fn) {
  size_t at = 0;
  while (bytes.size() - at >= 24) {
    uint32_t event_len = 0;
    uint16_t meta_len = 0;
    FanRecord r;
    std::memcpy(&event_len, bytes.data() + at, 4);
    std::memcpy(&meta_len, bytes.data() + at + 6, 2);
    std::memcpy(&r.mask, bytes.data() + at + 8, 8);
    if (event_len < 24 || event_len > bytes.size() - at || meta_len < 24 || meta_len > event_len)
      return;
    size_t info = at + meta_len;
    const size_t end = at + event_len;
    while (end - info >= 4) {
      uint8_t type = bytes[info];
      uint16_t len = 0;
      std::memcpy(&len, bytes.data() + info + 2, 2);
      if (len < 4 || len > end - info) break;
      // Folder and name (2) or folder alone (3): fsid, then the handle.
      if ((type == 2 || type == 3) && len >= 4 + 8 + 8 && !r.handle) {
        const uint8_t* h = bytes.data() + info + 12;
        uint32_t hsize = 0;
        std::memcpy(&hsize, h, 4);
        size_t used = 12 + 8 + size_t(hsize);
        if (hsize <= HANDLE_BYTES_MAX && used <= len) {
          r.handle = h;
          r.handle_room = len - 12;
          if (type == 2) {
            const char* n = reinterpret_cast<const char*>(bytes.data() + info + used);
            r.name = std::string_view(n, strnlen(n, len - used));
          }
        }
      }
      info += len;
    }
    fn(r);
    at = end;
  }
}

}  // namespace tallmap
