// Live layer: the relist pass. It keeps a live scan's private tree current
// without scanning it again: each changed folder is listed again (its own
// entries only), subfolders that vanished or were replaced become gone,
// and new subfolders are walked whole by the scan engine, whose records
// continue the tree's. A rescan of a subtree is the same pass with all the
// subtree root's old children treated as replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/scan/walk.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// What one pass lists again.
struct RelistWork {
  std::vector<FolderId> folders;      // listed again, their own entries only
  std::vector<std::string> subtrees;  // root-relative paths (names joined by '/') scanned whole
};

// One folder's change between two trees.
struct Change {
  std::string path;   // the folder's full path
  int64_t bytes = 0;  // new total minus old total
};

// The work was empty: the tree is untouched.
struct RelistNothing {};
// The tree changed.
struct RelistUpdated {
  FolderId first_added = 0;  // the first id the pass added (ids of the tree as the pass built it)
  // Present when the pass compacted the tree: per old id its new id, or
  // REMAP_REMOVED.
  std::optional<std::vector<uint32_t>> remap;
  // Sorted by path, each path once; removed folders with minus their old
  // total, new folders whose parent existed with their total, existing
  // folders whose total moved with the difference.
  std::vector<Change> changes;
  // A file with several links may now be counted twice or not at all: the
  // pass counted a linked file that no folder had counted before (its
  // other links may sit, counted, in folders that met it with one link),
  // or a linked file counted before is counted by no folder now (its other
  // links may sit, uncounted, in folders the pass did not list). Only a
  // pass over every folder settles it (`recount_work`).
  bool links_doubtful = false;
};
// A subtree path of the work names no folder: everything must be scanned again.
struct RelistScanAll {};
// The root could not be opened or examined: Error.
using RelistResult = std::variant<RelistNothing, RelistUpdated, RelistScanAll, Error>;

// What a pass works with besides the tree.
struct RelistContext {
  Pool& pool;                // walks new subfolders
  StopCheck stop;            // ends that walk early
  ThreadPlan plan;           // thread limits of that walk
  bool reclaimable = false;  // whether the tree gathers reclaimable bytes
  // Told of every folder the pass opens before it is listed (relisted
  // folders and new ones alike), and of its id.
  FolderOpenHook* on_open = nullptr;
};

// Brings `tree` up to date with `work` without changing it: the pass works
// on a copy, which replaces `tree` when the result is RelistUpdated (after
// an error or RelistScanAll, `tree` is the tree before the pass). The
// copy's stamp and every living id are the old ones unless it was
// compacted, when more than half of its records had become gone.
RelistResult relist_pass(std::shared_ptr<Tree>& tree, const RelistWork& work,
                         const RelistContext& ctx);

// Every folder a fresh scan would list: each living folder not on another
// device, lowest id first. A pass with this work forgets every counted
// link first and counts each linked file once, in the first folder that
// holds it, so its totals are those of a fresh scan while keeping the ids.
RelistWork recount_work(const Tree& tree);

// More than half the records are gone.
bool should_compact(uint64_t gone, uint64_t folder_count);

}  // namespace tallmap
