// Live layer: mounts and unmounts below a followed root. Change
// notification says nothing when a filesystem is mounted over a folder or
// taken off it, yet everything below that folder changes at once. The
// process's mount table tells a reader that polls it for an exceptional
// condition (POLLPRI) that it changed; reading it again and comparing the
// mount points below the root with those seen before says which folders
// to list again: the parent of each mount point that appeared or went
// away, whose listing then finds the point on another device (or back on
// the root's). Every call on the table goes through MountSystem, so the
// watcher decides from what those calls return and from nothing else.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/fd.h"

namespace tallmap {

// Every system call on the mount table. Calls report failure as the system
// does (-1 with errno set, or nothing).
class MountSystem {
 public:
  virtual ~MountSystem() = default;
  // A new descriptor on the table; whoever gets it closes it with close(2).
  virtual int open() = 0;
  // Whether the table changed since the last call on this descriptor; the
  // signal is taken by the call. Never blocks.
  virtual bool changed(int fd) = 0;
  // The whole table, read from its start.
  virtual std::optional<std::string> read(int fd) = 0;
};

// The real table of this process; one instance for the whole process.
std::shared_ptr<MountSystem> real_mount_system();

// What changed below the root since the last look.
struct MountChanges {
  // Root-relative paths (names joined by '/', "" for the root itself) of
  // the folders holding a mount point that appeared or went away, sorted,
  // each once.
  std::vector<std::string> parents;
  bool root = false;  // something was mounted on the root itself or taken off it
};

// The mount points strictly below `root` (canonical, absolute) in mountinfo
// text, relative to it, with how many mounts are stacked on each; and how
// many are on the root itself, under the key "".
std::map<std::string, int> mounts_below(std::string_view table, std::string_view root);

// Follows the mount table for one root. Belongs to one thread.
class MountWatcher {
 public:
  // Reads the table now as the state to compare with. A root that is not
  // canonical (empty) or a table that cannot be opened or read leaves a
  // watcher that never reports anything.
  MountWatcher(std::string root_canonical, std::shared_ptr<MountSystem> sys = real_mount_system());

  // Whether the table is followed at all.
  bool active() const { return bool(fd_); }
  // Looks at the table without blocking; when it changed, reads it again
  // and reports the folders whose mount points changed since the last
  // read.
  MountChanges poll();

 private:
  std::shared_ptr<MountSystem> sys_;  // every call on the table
  std::string root_;                  // canonical root path
  Fd fd_;                             // the table, open; empty when not followed
  std::map<std::string, int> seen_;   // mounts_below at the last read
};

}  // namespace tallmap
