// Tree layer: the one place that changes a tree after its scan. A live
// scan keeps its latest tree current by marking folders gone, writing what
// a folder's new listing found, and now and then dropping the gone records
// altogether; the rules a gone record obeys (nothing of its own, flags
// exactly GONE, nothing reclaimable, its whole subtree gone with it, no
// hard link or large file left pointing at it) are kept here and nowhere
// else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tree/tree.h"

namespace tallmap {

// A removed record in a remap table.
inline constexpr uint32_t REMAP_REMOVED = 0xFFFFFFFFu;

// What compacting a tree gave.
struct Compacted {
  std::shared_ptr<Tree> tree;   // the living records only, with a new stamp and name store
  std::vector<uint32_t> remap;  // per old id: its new id, or REMAP_REMOVED
};

// Edits one tree that nobody else has seen yet (a live scan's private
// tree). Holds the tree by reference, so it lives no longer than one run
// of edits on one tree; derived data (the index) is stale while editing
// and must be reset afterwards.
class TreeEditor {
 public:
  explicit TreeEditor(Tree& tree) : tree_(tree) {}

  // `id` is gone: nothing of its own, flags exactly GONE, nothing
  // reclaimable. Its subtree follows at the next `prune`.
  void mark_gone(FolderId id);
  // Every living child of `id` (as `children` lists them) is gone.
  void mark_children_gone(std::span<const FolderId> children);
  // Makes every folder below a gone one gone too, and drops the hard
  // links and large files gone folders held.
  void prune();

  // A listing of `id` succeeded: its own and reclaimable bytes are these,
  // and it is readable again (flags and error cleared).
  void set_listed(FolderId id, uint64_t own, uint64_t reclaimable);
  // `id` could not be opened or listed: it keeps `own` and `reclaimable`
  // bytes, flags DENIED with `errnum`.
  void set_denied(FolderId id, uint64_t own, uint64_t reclaimable, uint16_t errnum);

  // Drops the hard links and large files that the folders `ids` (sorted)
  // counted, so that listing them again counts them afresh.
  void forget_counted(std::span<const FolderId> ids_sorted);
  // Adds `id`'s files (their names moved out) to the largest files,
  // keeping the greatest LARGE_FILES_MAX by (size, folder, name).
  void add_large(FolderId id, std::span<SizedName> files);

  // Appends a record after the last; nothing once ids ran out. Its
  // reclaimable bytes, when the tree keeps them, are 0.
  std::optional<FolderId> append_folder(const Folder& f);

  // The hard links counted so far, for a listing to count into (the
  // caller serialises listings that share them).
  LinkMap& links();

  // Drops the derived index, to be derived afresh from the edited records
  // when next asked. Nobody may hold a reference into the old one.
  void reset_index();

  // Gone records in the tree.
  uint64_t gone_count() const;

  // The tree without its gone records: living records keep their order
  // and get consecutive ids, their names move to a new store (one entry
  // per distinct name; entry 0 stays the root path), large files and hard
  // links follow their folders, and the tree takes a new stamp so that
  // references into the old one are refused. Moves the parts out of the
  // tree, which is empty afterwards.
  static Compacted compact(Tree&& tree);

 private:
  Tree& tree_;  // the tree being edited
};

}  // namespace tallmap
