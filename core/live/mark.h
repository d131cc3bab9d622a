// Following every folder of a tree through one fanotify mark on its
// filesystem, instead of one inotify watch per folder: no per-user limit
// to run out of, however many folders the tree has.
//
// The mark is made before the first scan lists anything, so nothing that
// changes during the scan is lost. Each event names its folder by a file
// handle; the handles of the tree's folders are taken as the scan (and
// every later relist) opens them, through the same open hook that inotify
// watches use, and kept in a `HandleCache`. While the scan runs, the
// folders events name are collected by handle, since they have no ids yet;
// they are looked up once the tree is there.
//
// A handle the cache has never seen is looked up once through the system:
// the folder is opened by its handle and its parents are walked up until a
// folder of the tree (then that folder, or the folder itself if it is in
// the tree, is listed again) or the top of the filesystem (then the handle
// is remembered as outside, and later events there cost one table look-up).
//
// Everything here except the hook belongs to the live scan's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/live/fanotify.h"
#include "core/live/handle_cache.h"
#include "core/scan/scan.h"
#include "core/sys/fd.h"
#include "core/tree/tree.h"

namespace tallmap {

// Distinct folders collected while a scan runs, at most: beyond it the
// queue counts as overflowed, as the kernel's own would.
inline constexpr size_t MARK_PENDING_MAX = 1 << 20;

// What draining has cost, for benchmarks and tests.
struct MarkStats {
  uint64_t records = 0;   // event records read
  uint64_t outside = 0;   // records dropped as outside the tree (or of removed folders)
  uint64_t resolved = 0;  // unknown handles looked up through the system
  uint64_t reads = 0;     // reads that returned records
};

class FsMark {
 public:
  // A group with a mark on the filesystem of `root`; nothing, with the
  // error number in `error`, when the kernel refuses either (no privilege,
  // a filesystem without handles) or the root's handle cannot be had.
  static std::unique_ptr<FsMark> open(std::string_view root, std::shared_ptr<FanotifySystem> sys,
                                      int& error);

  FsMark(const FsMark&) = delete;
  FsMark& operator=(const FsMark&) = delete;
  ~FsMark();

  // Binds the handle of each folder a walk opens to the id it gets.
  // Thread-safe.
  FolderOpenHook& hook();

  // While the scan runs: reads pending records and keeps the folders they
  // name by handle, to be looked up by `drain` once there is a tree.
  void collect();
  // Reads every pending record (and what `collect` kept) into `dirty`, by
  // the ids of `tree`. Returns whether the kernel's queue overflowed.
  bool drain(const Tree& tree, std::unordered_set<FolderId>& dirty);
  // After a compaction: ids moved as `remap` says.
  void apply_remap(std::span<const uint32_t> remap);
  // The scan is over: spare room the cache grew into is handed back.
  void settle();

  const MarkStats& stats() const { return stats_; }
  // The handle cache's bytes and folders, for benchmarks.
  size_t cache_bytes() const;
  size_t cached_folders() const;
  size_t outside_handles() const;

 private:
  class Hook;
  FsMark(std::shared_ptr<FanotifySystem> sys, Fd group, std::string root, dev_t device);

  // What an unknown handle turned out to be.
  struct Resolved {
    bool outside = true;  // not below the root (or gone): drop
    bool exact = false;   // `id` is the folder itself, not an ancestor of it
    FolderId id = 0;      // the folder to list again
  };
  Resolved resolve(const Tree& tree, const FileHandle& h, Fd& mount);
  // One record's folder into `dirty`.
  void take(const Tree& tree, const FileHandle& h, bool itself, std::unordered_set<FolderId>& dirty,
            Fd& mount);
  // Reads every pending record without blocking, counting each; an
  // overflow sets `overflowed`, and each change with a readable folder
  // handle goes to `fn` with whether it is about the folder itself.
  void read_changes(bool& overflowed,
                    const std::function<void(const FileHandle&, bool itself)>& fn);

  std::shared_ptr<FanotifySystem> sys_;  // every system call goes here
  Fd group_;                             // the fanotify group; closing it drops the mark
  std::string root_;                     // the root's path, to open it for look-ups
  dev_t device_ = 0;                     // the root's device: the walk up never leaves it
  mutable std::mutex mu_;                // guards cache_ and pending handles against the hook
  HandleCache cache_;                    // handle -> folder id, or outside
  std::unique_ptr<Hook> hook_;           // binds handles as walks open folders
  // Collected during the scan: handle bytes (type first) -> whether an
  // event was about the folder itself.
  std::unordered_map<std::string, bool, BytesHash> pending_;
  bool pending_overflow_ = false;  // the queue overflowed, or pending_ grew too big
  // Within one drain: handles of folders the tree does not hold yet -> the
  // known folder above them, so that a burst of events in a new folder
  // walks up once. Forgotten at each drain: the relist that follows binds
  // them.
  std::unordered_map<std::string, FolderId, BytesHash> unbound_;
  MarkStats stats_;  // what draining has cost
};

}  // namespace tallmap
