// The change watcher: turns kernel change notifications into a dirty set,
// the indexes of folders whose listing must be read again. It never reads
// a listing itself; whoever relists the dirty folders tells it afterwards
// how folder indexes moved.
//
// Two modes. FollowAll watches every readable folder of the tree, so every
// change below the root is seen. FollowShown watches only the folders the
// owner names with `follow` and polls those that cannot be watched, paced
// so that relisting takes about a tenth of the time at most; it serves when
// only shown folders are wanted, when notification is off, when the root's
// filesystem hides changes made elsewhere, and when the kernel runs out of
// watches.
//
// A change made between listing a folder and watching it would be lost for
// good, so in FollowAll a scan watches each folder before it lists it,
// through a `ScanWatches` that the scan's workers share; the watcher adopts
// those watches once the folders have ids.
//
// Everything here except `ScanWatches` belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/live/notify.h"
#include "core/sys/fd.h"
#include "core/tree/tree.h"

namespace tallmap {

// Watches added by a scan's workers as they open folders, bound to folder
// ids once those are known. Thread-safe: `add` and `bind` may be called
// from any number of threads at once.
class ScanWatches {
 public:
  // For a full scan of `root_path` in FollowAll: nothing when the root's
  // filesystem cannot be watched (or statfs fails) or no descriptor can be
  // made; the watcher then follows only shown folders.
  static std::unique_ptr<ScanWatches> for_root(
      std::string_view root_path, std::shared_ptr<NotifySystem> sys = real_notify_system());

  ScanWatches(const ScanWatches&) = delete;
  ScanWatches& operator=(const ScanWatches&) = delete;

  // Watches the folder open as `dirfd` (which must stay open during the
  // call), before it is listed. Returns the watch descriptor, or -1 when
  // the watch could not be added; the kernel running out of watches is
  // remembered, and every later add then fails at once.
  int add(int dirfd);
  // Ties a watch returned by `add` to the folder's id; -1 is ignored.
  void bind(int wd, FolderId id);
  // Whether some add found the kernel out of watches.
  bool out_of_watches() const { return exhausted_.load(std::memory_order_relaxed); }

 private:
  friend class ChangeWatcher;
  ScanWatches(std::shared_ptr<NotifySystem> sys, Fd owned, int fd);

  std::shared_ptr<NotifySystem> sys_;   // every system call goes here
  Fd owned_;                            // the descriptor when this set made it; empty when borrowed
  int fd_ = -1;                         // the descriptor watches are added to
  std::atomic<bool> exhausted_{false};  // an add failed with ENOSPC
  mutable std::mutex mu_;               // guards bound_
  std::vector<std::pair<int32_t, FolderId>> bound_;  // (wd, folder) in the order of bind
};

// One folder's watch in FollowAll.
struct FolderWatch {
  uint32_t watched = 0;  // 1 when `wd` is a live watch of this folder
  int32_t wd = 0;        // the watch descriptor, 0 when not watched
};

// One followed folder in FollowShown.
struct WatchEntry {
  FolderId folder = 0;   // index in the current tree
  uint32_t watched = 0;  // 1 when watched, 0 when it is polled instead
  int32_t wd = 0;        // the watch descriptor, 0 when not watched
};

class ChangeWatcher {
 public:
  struct FollowAll {
    Fd fd;                                      // closing it drops every watch at once
    std::vector<FolderWatch> table;             // by folder index
    std::unordered_map<int32_t, FolderId> wds;  // watch -> folder; the last one added wins
    std::unordered_set<FolderId> dirty;         // folders to list again
  };
  struct FollowShown {
    Fd fd;                               // empty when notification is off: everything is polled
    std::vector<WatchEntry> entries;     // in the order first followed
    Clock::time_point last_end;          // when the last relist ended (creation at first)
    Clock::duration last_duration{};     // how long it took (zero at first)
    std::unordered_set<FolderId> dirty;  // folders to list again
    bool out_of_watches = false;         // FollowAll was given up for want of watches
  };

  // Watches every readable folder of `tree` by path, or falls back to
  // FollowShown when the root's filesystem cannot be watched, no
  // descriptor can be made, or the kernel runs out of watches.
  static ChangeWatcher start_follow_all(const Tree& tree,
                                        std::shared_ptr<NotifySystem> sys = real_notify_system(),
                                        Clock::time_point now = Clock::now());
  // FollowShown with no entries; a descriptor only when `notify` is set
  // and one can be made.
  static ChangeWatcher start_follow_shown(bool notify,
                                          std::shared_ptr<NotifySystem> sys = real_notify_system(),
                                          Clock::time_point now = Clock::now());
  // FollowAll over the watches a full scan of `tree` added, ready to map
  // events already queued to folders; FollowShown (with notification)
  // when there are none or the scan ran out of watches, whose watches are
  // then all dropped.
  static ChangeWatcher adopt(std::unique_ptr<ScanWatches> watches, const Tree& tree,
                             std::shared_ptr<NotifySystem> sys = real_notify_system(),
                             Clock::time_point now = Clock::now());

  ChangeWatcher(ChangeWatcher&&) = default;
  ChangeWatcher& operator=(ChangeWatcher&&) = default;

  bool follows_all() const { return std::holds_alternative<FollowAll>(mode_); }
  // FollowShown because FollowAll ran out of watches.
  bool out_of_watches() const;
  const FollowAll* all() const { return std::get_if<FollowAll>(&mode_); }
  const FollowShown* shown() const { return std::get_if<FollowShown>(&mode_); }

  // FollowAll: grows the table to the tree and watches, by path, every
  // readable folder from `first` on. False when the kernel ran out of
  // watches (the watcher must then be replaced); true in FollowShown.
  bool watch_from(const Tree& tree, FolderId first);

  // FollowAll: a set for a relist's scan of new folders, adding watches to
  // this watcher's descriptor; it must not outlive the watcher. Nothing
  // in FollowShown, which watches only what is followed.
  std::unique_ptr<ScanWatches> relist_watches() const;
  // FollowAll: takes over the watches a relist's scan bound, by the ids
  // of the tree as the pass built it (so before `apply_remap`). False when
  // that scan ran out of watches (the watcher must then be replaced).
  bool adopt_relist(const ScanWatches& watches);

  // Reads every pending record without blocking into the dirty set; `tree`
  // is the tree the watcher's indexes refer to. Returns whether the
  // kernel's queue overflowed (FollowAll; FollowShown relists every
  // followed folder instead).
  bool drain(const Tree& tree);
  // Empties the dirty set, in no particular order.
  std::vector<FolderId> take_dirty();

  // After a compaction: `remap` holds, per old index, the new index or
  // 0xFFFFFFFF for a removed folder. Watches, followed folders and dirty
  // folders move to their new indexes; those of removed folders go.
  void apply_remap(std::span<const uint32_t> remap, const Tree& tree);

  // FollowShown: makes `refs` (those naming a living, readable folder of
  // `tree`) the followed set, watching new ones where possible and
  // dropping watches no remaining folder uses. Nothing in FollowAll.
  void follow(const Tree& tree, std::span<const FolderRef> refs);
  // FollowShown: a relist ran from `start` to `end`.
  void record_relist(Clock::time_point start, Clock::time_point end);
  // Whether the dirty set should be relisted at this tick. FollowShown
  // first marks unwatched followed folders dirty when polling is due, and
  // holds relisting back until ten times the last relist's duration has
  // passed since it ended.
  bool pace(Clock::time_point now);

 private:
  ChangeWatcher(std::shared_ptr<NotifySystem> sys, std::variant<FollowAll, FollowShown> mode)
      : sys_(std::move(sys)), mode_(std::move(mode)) {}
  // FollowShown with notification, marked as having given up FollowAll
  // for want of watches; made only after the FollowAll descriptor closed.
  static ChangeWatcher gave_up(std::shared_ptr<NotifySystem> sys, Clock::time_point now);
  // One read's records; `self_gone` collects watches to remove afterwards.
  void drain_all(FollowAll& a, const Tree& tree, std::span<const uint8_t> bytes,
                 std::vector<int32_t>& self_gone, bool& overflowed);
  void drain_shown(FollowShown& s, const Tree& tree, std::span<const uint8_t> bytes,
                   std::vector<int32_t>& self_gone);

  std::shared_ptr<NotifySystem> sys_;          // every system call goes here
  std::variant<FollowAll, FollowShown> mode_;  // the mode and its state
};

}  // namespace tallmap
