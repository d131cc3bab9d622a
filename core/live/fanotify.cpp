// The real fanotify and file-handle calls, checked against the system's
// own constants.
#include "core/live/fanotify.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include "core/sys/fd.h"

namespace tallmap {

// The header spells these as plain numbers without including <sys/fanotify.h>; each assert makes a
// mismatch stop the build instead of creating a wrong group or mark.
static_assert(FAN_GROUP_FLAGS ==
              (FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK));
static_assert(FAN_EVENT_FILE_FLAGS == O_RDONLY);
static_assert(FAN_MARK_FLAGS == (FAN_MARK_ADD | FAN_MARK_FILESYSTEM));
static_assert(FAN_CHANGE_MASK ==
              (FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_ATTRIB |
               FAN_CLOSE_WRITE | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR));
static_assert(FAN_BIT_OVERFLOW == FAN_Q_OVERFLOW && FAN_BIT_ONDIR == FAN_ONDIR);
static_assert(FAN_BIT_SELF == (FAN_DELETE_SELF | FAN_MOVE_SELF));
// for_each_fan_record reads event_len at offset 0, metadata_len at 6 and mask at 8 of this 24-byte
// header, and compares info types with the literals 2 and 3, so those layouts are pinned here.
static_assert(FAN_EVENT_METADATA_LEN == 24);
static_assert(FAN_EVENT_INFO_TYPE_DFID_NAME == 2 && FAN_EVENT_INFO_TYPE_DFID == 3);
static_assert(HANDLE_BYTES_MAX == MAX_HANDLE_SZ);

// Reads a u32 size at 0, an i32 type at 4 and the bytes from 8. Checking room < 8 first keeps room
// - 8 from wrapping. With room 20, a size of 12 fits and 13 is refused. On false, out is left
// unchanged.
bool read_handle(const uint8_t* at, size_t room, FileHandle& out) {
  if (room < 8) return false;
  uint32_t size = 0;
  std::memcpy(&size, at, 4);
  if (size > HANDLE_BYTES_MAX || size > room - 8) return false;
  out.size = size;
  std::memcpy(&out.type, at + 4, 4);
  std::memcpy(out.bytes, at + 8, size);
  return true;
}

namespace {

// A file_handle with room for the longest handle.
struct HandleBuffer {
  // Zero-filled bytes aligned as a file_handle, big enough for its header plus MAX_HANDLE_SZ
  // handle bytes, so either kernel call can write the longest handle.
  alignas(struct file_handle) unsigned char raw[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  struct file_handle* get() { return reinterpret_cast<struct file_handle*>(raw); }
};

class RealFanotifySystem final : public FanotifySystem {
 public:
  int init(unsigned flags, unsigned event_file_flags) override {
    return ::fanotify_init(flags, event_file_flags);
  }
  int mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path) override {
    return retry_eintr([&] { return ::fanotify_mark(fd, flags, mask, dirfd, path); });
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    return retry_eintr([&] { return ::read(fd, buf, n); });
  }
  int handle_of(int fd, FileHandle& out) override {
    HandleBuffer b;
    struct file_handle* fh = b.get();
    // On input, handle_bytes is the room offered; the kernel writes back the size it used, which
    // out.size then takes. On failure out is untouched; the mount id is never used.
    fh->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return -1;
    out.type = fh->handle_type;
    out.size = fh->handle_bytes;
    std::memcpy(out.bytes, fh->f_handle, out.size);
    return 0;
  }
  int open_handle(int mount_fd, const FileHandle& h) override {
    HandleBuffer b;
    struct file_handle* fh = b.get();
    fh->handle_bytes = h.size;
    fh->handle_type = h.type;
    std::memcpy(fh->f_handle, h.bytes, h.size);
    return retry_eintr(
        [&] { return ::open_by_handle_at(mount_fd, fh, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  int open_folder(const char* path) override {
    return retry_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  int open_parent(int fd) override {
    return retry_eintr([&] { return ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  int stat_of(int fd, struct stat& out) override {
    return retry_eintr([&] { return ::fstat(fd, &out); });
  }
};

}  // namespace

std::shared_ptr<FanotifySystem> real_fanotify_system() {
  static const std::shared_ptr<FanotifySystem> real = std::make_shared<RealFanotifySystem>();
  return real;
}

}  // namespace tallmap
