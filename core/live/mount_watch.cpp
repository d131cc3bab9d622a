// The mount table is read whole at each change: it is small, and the
// kernel signals a change without saying which, so comparing the points
// below the root before and after is the only way to learn what moved.
// Counting the mounts stacked on each point makes a second mount over a
// folder, or the removal of the upper of two, a change too.
#include "core/live/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/sys/mounts.h"

namespace tallmap {
namespace {

class RealMountSystem final : public MountSystem {
 public:
  int open() override {
    return retry_eintr([] { return ::open(MOUNT_TABLE_PATH, O_RDONLY | O_CLOEXEC); });
  }
  bool changed(int fd) override {
    pollfd p{fd, POLLPRI, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, 0); }) <= 0) return false;
    return (p.revents & (POLLPRI | POLLERR)) != 0;
  }
  std::optional<std::string> read(int fd) override {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    Result<std::vector<uint8_t>> bytes = read_all(fd, MOUNT_TABLE_MAX_BYTES);
    if (!bytes.ok()) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
};

}  // namespace

std::shared_ptr<MountSystem> real_mount_system() {
  static const std::shared_ptr<MountSystem> real = std::make_shared<RealMountSystem>();
  return real;
}

std::map<std::string, int> mounts_below(std::string_view table, std::string_view root) {
  std::map<std::string, int> out;
  if (root.empty()) return out;
  // Only the points matter; the sizes are never asked for.
  StatFs no_stats = [](const std::string&) { return std::optional<FsStats>(); };
  std::string_view prefix = root == "/" ? std::string_view() : root;
  for (const Mount& m : parse_mountinfo(table, no_stats)) {
    std::string_view p = m.point;
    if (p == root) {
      out[""]++;
      continue;
    }
    if (p.size() <= prefix.size() + 1 || p.substr(0, prefix.size()) != prefix ||
        p[prefix.size()] != '/')
      continue;
    out[std::string(p.substr(prefix.size() + 1))]++;
  }
  return out;
}

MountWatcher::MountWatcher(std::string root_canonical, std::shared_ptr<MountSystem> sys)
    : sys_(std::move(sys)), root_(std::move(root_canonical)) {
  if (root_.empty() || root_[0] != '/') return;
  Fd fd(sys_->open());
  if (!fd) return;
  // Takes the signal of any change made before now, which the read below
  // already includes.
  sys_->changed(fd.get());
  std::optional<std::string> table = sys_->read(fd.get());
  if (!table) return;
  seen_ = mounts_below(*table, root_);
  fd_ = std::move(fd);
}

MountChanges MountWatcher::poll() {
  MountChanges out;
  if (!fd_ || !sys_->changed(fd_.get())) return out;
  std::optional<std::string> table = sys_->read(fd_.get());
  if (!table) return out;
  std::map<std::string, int> now = mounts_below(*table, root_);
  std::vector<std::string> moved;
  for (const auto& [point, n] : now) {
    auto it = seen_.find(point);
    if (it == seen_.end() || it->second != n) moved.push_back(point);
  }
  for (const auto& [point, n] : seen_)
    if (!now.count(point)) moved.push_back(point);
  seen_ = std::move(now);
  for (const std::string& point : moved) {
    if (point.empty()) {
      out.root = true;
      continue;
    }
    size_t slash = point.rfind('/');
    out.parents.push_back(slash == std::string::npos ? std::string() : point.substr(0, slash));
  }
  std::sort(out.parents.begin(), out.parents.end());
  out.parents.erase(std::unique(out.parents.begin(), out.parents.end()), out.parents.end());
  return out;
}

}  // namespace tallmap
