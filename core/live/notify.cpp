// The real notification calls, the unwatched-filesystem test and the
// pacing rule.
#include "core/live/notify.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "core/sys/fd.h"

namespace tallmap {

// These asserts hold the header's plain numbers to the kernel's inotify constants, so the header
// needs no inotify include and any mismatch stops the build.
static_assert(WATCH_MASK == (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));
static_assert(NOTIFY_ONLYDIR == IN_ONLYDIR && NOTIFY_DONT_FOLLOW == IN_DONT_FOLLOW);
static_assert(NOTIFY_INIT_FLAGS == (IN_NONBLOCK | IN_CLOEXEC));
static_assert(EVENT_Q_OVERFLOW == IN_Q_OVERFLOW && EVENT_IGNORED == IN_IGNORED);
static_assert(EVENT_SELF == (IN_UNMOUNT | IN_MOVE_SELF | IN_DELETE_SELF));
// for_each_record steps over 16 bytes of wd, mask, cookie and len before each name; this holds
// that layout to the kernel's struct.
static_assert(sizeof(inotify_event) == 16);

bool watchable_filesystem(std::optional<uint32_t> type) {
  // A failed statfs leaves no type, so that folder counts as unwatchable; any type not listed in
  // UNWATCHED_MAGICS counts as watchable.
  if (!type) return false;
  return std::find(std::begin(UNWATCHED_MAGICS), std::end(UNWATCHED_MAGICS), *type) ==
         std::end(UNWATCHED_MAGICS);
}

namespace {

class RealNotifySystem final : public NotifySystem {
 public:
  std::optional<uint32_t> filesystem_type(const char* path) override {
    struct statfs s;
    if (retry_eintr([&] { return ::statfs(path, &s); }) != 0) return std::nullopt;
    // f_type is a signed word on some targets; the magics are 32-bit.
    return uint32_t(s.f_type);
  }
  int init() override { return ::inotify_init1(NOTIFY_INIT_FLAGS); }
  int add_watch(int fd, const char* path, uint32_t flags) override {
    return retry_eintr([&] { return ::inotify_add_watch(fd, path, flags); });
  }
  int rm_watch(int fd, int wd) override { return ::inotify_rm_watch(fd, wd); }
  ssize_t read(int fd, void* buf, size_t n) override {
    return retry_eintr([&] { return ::read(fd, buf, n); });
  }
};

}  // namespace

std::shared_ptr<NotifySystem> real_notify_system() {
  // Built once on first call, thread-safely, and shared by every caller.
  static const std::shared_ptr<NotifySystem> real = std::make_shared<RealNotifySystem>();
  return real;
}

Pacing shown_pacing(Clock::duration last_relist, Clock::duration elapsed) {
  using D = Clock::duration;
  last_relist = std::max(last_relist, D::zero());
  elapsed = std::max(elapsed, D::zero());
  // Saturate rather than wrap for an absurdly long last relist.
  D gate =
      last_relist > D::max() / RELIST_PACE_FACTOR ? D::max() : last_relist * RELIST_PACE_FACTOR;
  // Example: a 50 ms relist gives a 500 ms gate, so at 1 s relisting is due but polling waits for
  // the 2 s floor; a 300 ms relist makes both due at 3 s.
  return {elapsed >= std::max(gate, POLL_FLOOR), elapsed >= gate};
}

}  // namespace tallmap
