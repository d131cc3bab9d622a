// Live layer: what keeps a followed tree exact beyond the folders the
// kernel names. Two things escape folder notification. A file with several
// links is counted by one folder only, and neither making a link in one
// folder nor removing the counted one tells the other folders; a relist
// pass can only say that the count may be off, and a pass over every
// folder (a recount) settles it. It runs at the next quiet moment, when no
// folder has been dirty for a while, so that a burst of linking (a copy
// of a tree with its links) costs one recount; under endless churn it
// still runs once the doubt is old enough, at most a tenth of the time.
// And mounting or unmounting below the root changes folders without any
// event; the mount table says which.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/live/mount_watch.h"
#include "core/live/notify.h"
#include "core/live/relist.h"
#include "core/tree/tree.h"

namespace tallmap {

// How long no folder may have been dirty before a recount runs.
inline constexpr Clock::duration RECOUNT_QUIET = std::chrono::seconds(1);
// How old a doubt may grow under churn before a recount runs anyway.
inline constexpr Clock::duration RECOUNT_AT_LATEST = std::chrono::seconds(30);

// What one tick should do besides relisting the dirty folders.
struct UpkeepDue {
  std::vector<FolderId> folders;  // parents of mount points that changed, to list again
  bool root_mounted = false;      // the root itself was mounted on or off: scan it all again
  bool recount = false;           // list every folder again (`recount_work`), nothing else
};

class Upkeep {
 public:
  // Follows the mount table below `root_canonical` (nothing when empty).
  explicit Upkeep(std::string root_canonical,
                  std::shared_ptr<MountSystem> mounts = real_mount_system(),
                  Clock::time_point now = Clock::now());

  // At a tick: looks at the mount table, and says what to do given that
  // `dirty` folders are about to be listed again (or none). A mount point
  // whose parent is not in `tree` is served by its deepest ancestor that
  // is; one below a folder on another device needs nothing.
  UpkeepDue due(const Tree& tree, bool dirty, Clock::time_point now = Clock::now());
  // A pass ran from `start` to `end`; `recount` when it was one.
  void relisted(const RelistResult& result, bool recount, Clock::time_point start,
                Clock::time_point end);

  // Whether a recount is owed.
  bool doubtful() const { return doubt_since_.has_value(); }
  bool follows_mounts() const { return mounts_.active(); }

 private:
  MountWatcher mounts_;                           // the mount table
  std::optional<Clock::time_point> doubt_since_;  // when a pass first left the links in doubt
  Clock::time_point last_busy_;                   // last tick with dirty folders
  Clock::time_point last_recount_end_;            // when the last recount ended
  Clock::duration last_recount_{};                // how long it took
};

// The folder that `path` (root-relative, names joined by '/') names in
// `tree`, or its deepest ancestor that is in it.
FolderId deepest_folder(const Tree& tree, std::string_view path);

}  // namespace tallmap
