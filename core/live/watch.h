// The change watcher: turns kernel change notifications into a dirty set,
// the indexes of folders whose listing must be read again. It never reads
// a listing itself; whoever relists the dirty folders tells it afterwards
// how folder indexes moved.
//
// Three modes. FollowMark follows the whole filesystem of the root through
// one fanotify mark (mark.h) and needs nothing per folder but a file handle
// in a table; it is what a privileged process gets on a filesystem that
// gives handles. FollowAll watches every readable folder of the tree, so
// every change below the root is seen. FollowShown watches only the folders the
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
// The kernel may refuse watches (the per-user limit, shared with every
// other program of the user) or even a descriptor (the per-user limit of
// instances). FollowAll then keeps what it has and remembers the folders
// left without a watch: it is degraded. It says once which part of the tree
// it no longer follows, tries again every few seconds, and marks each
// folder it watches again dirty, so that what changed there meanwhile is
// listed; once every folder is watched it follows everything again.
//
// Everything here except `ScanWatches` belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/live/mark.h"
#include "core/live/notify.h"
#include "core/sys/fd.h"
#include "core/tree/tree.h"

namespace tallmap {

// What `ScanWatches::add` returns for a folder left without a watch because
// the kernel ran out of watches or no descriptor could be had; the kernel
// numbers watches from 1, so no watch is ever 0.
inline constexpr int WATCH_MISSING = 0;

// Watches added by a scan's workers as they open folders, bound to folder
// ids once those are known. Thread-safe: `add` and `bind` may be called
// from any number of threads at once.
class ScanWatches {
 public:
  // For a full scan of `root_path` in FollowAll: nothing when the root's
  // filesystem cannot be watched (or statfs fails); the watcher then
  // follows only shown folders. When no descriptor can be made, a set
  // without one, whose every folder is missing.
  static std::unique_ptr<ScanWatches> for_root(
      std::string_view root_path, std::shared_ptr<NotifySystem> sys = real_notify_system());

  ScanWatches(const ScanWatches&) = delete;
  ScanWatches& operator=(const ScanWatches&) = delete;

  // Watches the folder open as `dirfd` (which must stay open during the
  // call), before it is listed. Returns the watch descriptor; WATCH_MISSING
  // when the kernel is out of watches or there is no descriptor (running
  // out is remembered, and every later add then answers so at once); -1
  // when the folder cannot be watched for another reason.
  int add(int dirfd);
  // Ties what `add` returned to the folder's id: a watch, or the folder
  // as missing; -1 is ignored.
  void bind(int wd, FolderId id);
  // Whether some add found the kernel out of watches.
  bool out_of_watches() const { return exhausted_.load(std::memory_order_relaxed); }
  // The error number of the failed attempt to make a descriptor; 0 when
  // the set has one or borrows one.
  int instance_error() const { return init_error_; }

 private:
  friend class ChangeWatcher;
  ScanWatches(std::shared_ptr<NotifySystem> sys, Fd owned, int fd);

  std::shared_ptr<NotifySystem> sys_;   // every system call goes here
  Fd owned_;                            // the descriptor when this set made it; empty when borrowed
  int fd_ = -1;                         // the descriptor watches are added to
  int init_error_ = 0;                  // why no descriptor could be made, 0 if one could
  std::atomic<bool> exhausted_{false};  // an add failed with ENOSPC
  mutable std::mutex mu_;               // guards bound_ and missing_
  std::vector<std::pair<int32_t, FolderId>> bound_;  // (wd, folder) in the order of bind
  std::vector<FolderId> missing_;                    // folders bound as WATCH_MISSING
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
    Fd fd;                           // closing it drops every watch; empty: none could be had
    int instance_error = 0;          // why `fd` is empty (an error number), else 0
    std::vector<FolderWatch> table;  // by folder index
    std::unordered_map<int32_t, FolderId> wds;  // watch -> folder; the last one added wins
    std::unordered_set<FolderId> dirty;         // folders to list again
    // Readable folders without a watch for want of watches or of a
    // descriptor, in index order for retrying; empty when all is followed.
    std::set<FolderId> missing;
    std::vector<FolderId> fresh;       // went missing since the last `take_missed`
    std::optional<FolderId> reported;  // covers every folder reported missing so far
    Clock::time_point next_retry{};    // when to ask the kernel again; unset when not degraded
  };
  struct FollowShown {
    Fd fd;                               // empty when notification is off: everything is polled
    std::vector<WatchEntry> entries;     // in the order first followed
    Clock::time_point last_end;          // when the last relist ended (creation at first)
    Clock::duration last_duration{};     // how long it took (zero at first)
    std::unordered_set<FolderId> dirty;  // folders to list again
  };
  struct FollowMark {
    std::unique_ptr<FsMark> mark;        // the group, its mark and the handle cache
    std::unordered_set<FolderId> dirty;  // folders to list again
  };

  // Watches every readable folder of `tree` by path, or falls back to
  // FollowShown when the root's filesystem cannot be watched. Degraded
  // when no descriptor can be made or the kernel runs out of watches.
  static ChangeWatcher start_follow_all(const Tree& tree,
                                        std::shared_ptr<NotifySystem> sys = real_notify_system(),
                                        Clock::time_point now = Clock::now());
  // FollowShown with no entries; a descriptor only when `notify` is set
  // and one can be made.
  static ChangeWatcher start_follow_shown(bool notify,
                                          std::shared_ptr<NotifySystem> sys = real_notify_system(),
                                          Clock::time_point now = Clock::now());
  // FollowAll over the watches a full scan of `tree` added, ready to map
  // events already queued to folders, degraded by the folders the scan
  // could not watch; FollowShown (with notification) when there are none
  // (the root's filesystem cannot be watched).
  static ChangeWatcher adopt(std::unique_ptr<ScanWatches> watches, const Tree& tree,
                             std::shared_ptr<NotifySystem> sys = real_notify_system(),
                             Clock::time_point now = Clock::now());

  // FollowMark over the mark a full scan of `tree` ran under, with the
  // handles it bound; events queued since the mark was made are read at
  // the first `drain`.
  static ChangeWatcher adopt_mark(std::unique_ptr<FsMark> mark,
                                  std::shared_ptr<NotifySystem> sys = real_notify_system());

  ChangeWatcher(ChangeWatcher&&) = default;
  ChangeWatcher& operator=(ChangeWatcher&&) = default;

  // FollowMark, or FollowAll with every readable folder watched.
  bool follows_all() const;
  // FollowAll with folders left unwatched, or without a descriptor.
  bool degraded() const;
  const FollowAll* all() const { return std::get_if<FollowAll>(&mode_); }
  const FollowShown* shown() const { return std::get_if<FollowShown>(&mode_); }
  const FollowMark* marked() const { return std::get_if<FollowMark>(&mode_); }

  // FollowAll: grows the table to the tree and watches, by path, every
  // readable folder from `first` on. False when the kernel ran out of
  // watches (or there is no descriptor): the rest are then missing. True
  // in FollowShown.
  bool watch_from(const Tree& tree, FolderId first);

  // FollowAll: a set for a relist's scan of new folders, adding watches to
  // this watcher's descriptor; it must not outlive the watcher. Nothing
  // in FollowShown, which watches only what is followed.
  std::unique_ptr<ScanWatches> relist_watches() const;
  // FollowAll: takes over the watches a relist's scan bound, by the ids
  // of the tree as the pass built it (so before `apply_remap`), and the
  // folders it left missing.
  void adopt_relist(const ScanWatches& watches);
  // FollowMark: the hook that binds the handles of the folders a relist
  // opens; null in the other modes.
  FolderOpenHook* relist_hook();

  // Degraded FollowAll, at most every `every`: makes a descriptor if there
  // is none and watches missing folders by path, in index order, until the
  // kernel refuses; each folder watched again is dirty, since it may have
  // changed unseen. Afterwards `follows_all` may hold again.
  void retry(const Tree& tree, Clock::time_point now, Clock::duration every = WATCH_RETRY);
  // The folder that holds every folder gone missing since the last call
  // and not already below a folder this degradation reported, or nothing.
  std::optional<FolderId> take_missed(const Tree& tree);
  // How many folders are missing now.
  size_t missing_count() const;

  // Reads every pending record without blocking into the dirty set; `tree`
  // is the tree the watcher's indexes refer to. Returns whether the
  // kernel's queue overflowed (FollowAll and FollowMark; FollowShown
  // relists every followed folder instead).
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
  using Mode = std::variant<FollowAll, FollowShown, FollowMark>;
  ChangeWatcher(std::shared_ptr<NotifySystem> sys, Mode mode)
      : sys_(std::move(sys)), mode_(std::move(mode)) {}
  // One read's records; `self_gone` collects watches to remove afterwards.
  void drain_all(FollowAll& a, const Tree& tree, std::span<const uint8_t> bytes,
                 std::vector<int32_t>& self_gone, bool& overflowed);
  void drain_shown(FollowShown& s, const Tree& tree, std::span<const uint8_t> bytes,
                   std::vector<int32_t>& self_gone);

  std::shared_ptr<NotifySystem> sys_;  // every system call goes here
  Mode mode_;                          // the mode and its state
};

}  // namespace tallmap
