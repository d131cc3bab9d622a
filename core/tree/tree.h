// Tree layer: the folder tree. One 24-byte record per folder, names in a
// shared store, the scan's root captured once, and everything derivable
// (totals, child lists) computed once on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sys/hash.h"
#include "core/sys/path.h"
#include "core/sys/text.h"

namespace tallmap {

using FolderId = uint32_t;
using NameId = uint32_t;

inline constexpr FolderId NO_PARENT = 0xFFFFFFFFu;
inline constexpr size_t LARGE_FILES_MAX = 1000;

// Folder flags.
inline constexpr uint8_t DENIED = 1;
inline constexpr uint8_t OTHER_DEVICE = 2;
inline constexpr uint8_t PARTIAL = 4;
inline constexpr uint8_t GONE = 8;

struct Folder {
  uint64_t own = 0;             // allocated bytes of the folder and its files
  uint32_t parent = NO_PARENT;  // the parent's id; NO_PARENT for the root
  uint32_t name = 0;            // NameId of the folder's name; 0 for the root
  uint32_t ino = 0;             // low 32 bits of the inode number
  uint8_t flags = 0;            // DENIED, OTHER_DEVICE, PARTIAL, GONE
  uint8_t spare = 0;            // always 0: spells out the byte that would be padding
  uint16_t errnum = 0;          // the OS error number when DENIED (`errno` is a macro)
};
static_assert(sizeof(Folder) == 24, "a folder record is exactly 24 bytes");

// Names a folder of one particular tree; stamp 0 matches any tree.
struct FolderRef {
  FolderId id = 0;     // the folder within its tree
  uint32_t stamp = 0;  // the tree's stamp, or 0 for any tree
};

// Process-wide counter: 1, 2, 3, ...
uint32_t next_stamp();

// Append-only store of name bytes, shared by every tree of one scan.
// Appends are lock-free and may come from many threads; an entry is
// readable by anyone who learned its id after the append returned.
class NameStore {
 public:
  NameStore();
  ~NameStore();
  NameStore(const NameStore&) = delete;
  NameStore& operator=(const NameStore&) = delete;

  // Returns the new entry's id, or nothing once 2^32 entries exist.
  std::optional<NameId> append(std::string_view bytes);
  // The entry's bytes; a NUL byte always follows them in memory, so
  // `get(id).data()` can be handed to the system as a C string.
  std::string_view get(NameId id) const;
  // Entries whose append has completed form a prefix only when appends
  // are not concurrent; this is the number of slots handed out.
  uint64_t reserved_count() const { return next_.load(std::memory_order_acquire); }

 private:
  // One name's place; segments of them are plain blocks, so a Slot must
  // stay trivially destructible.
  struct Slot {
    const char* data;           // the name's bytes, in a chunk
    uint32_t size;              // their count
    std::atomic<bool> written;  // set once data and size are
  };
  struct Chunk;
  static constexpr int FIRST_SEGMENT_BITS = 10;
  static constexpr int SEGMENTS = 33 - FIRST_SEGMENT_BITS;

  Slot* slot(uint64_t id, bool create);
  const char* store_bytes(std::string_view bytes);

  std::atomic<uint64_t> next_{0};          // the next id to hand out
  std::atomic<Slot*> segments_[SEGMENTS];  // slot segments of doubling size, made on demand
  std::atomic<Chunk*> chunk_{nullptr};     // the chunk being filled; older ones hang off it
};

// ---- Files ----
//
// The tree keeps no record per file; files appear only as the largest
// ones and in listings made on demand. Two records serve every such use:
// SizedName owns its bytes and names no folder (a listing's candidate, a
// folder's files on disk, a line of a largest-files list), LargeFile owns
// its name and says which folder holds it; FileAt is a LargeFile read
// where its name lies (a tree's large files, a saved scan's image).

// A file's allocated bytes and its name.
struct SizedName {
  uint64_t size = 0;  // allocated bytes
  // The file's own name; in a list of the largest files, its path.
  std::string name;
};

// One of the largest files, owning its name.
struct LargeFile {
  uint64_t size = 0;    // allocated bytes
  FolderId folder = 0;  // the folder holding the file
  std::string name;     // the file's own name, no path
};

// One of the largest files, its name read where it lies; valid while that does.
struct FileAt {
  uint64_t size = 0;      // allocated bytes
  FolderId folder = 0;    // the folder holding the file
  std::string_view name;  // the file's own name, no path
};

inline FileAt file_at(const LargeFile& f) {
  return FileAt{.size = f.size, .folder = f.folder, .name = f.name};
}

// Ordering of large files: size, then folder id, then name bytes.
inline bool large_file_less(const LargeFile& a, const LargeFile& b) {
  if (a.size != b.size) return a.size < b.size;
  if (a.folder != b.folder) return a.folder < b.folder;
  return a.name < b.name;
}

// A file's identity: the device and inode numbers.
struct DevIno {
  uint64_t dev = 0;  // st_dev
  uint64_t ino = 0;  // st_ino
  bool operator==(const DevIno&) const = default;
};

// The process's keyed hash of both numbers, so that crafted inode numbers
// cannot degrade the map.
struct DevInoHash {
  HashKey key = process_hash_key();  // the key this map hashes with
  size_t operator()(const DevIno& k) const { return size_t(keyed_hash_pair(k.dev, k.ino, key)); }
};
// Hard links already counted, and the folder that counted each.
using LinkMap = std::unordered_map<DevIno, FolderId, DevInoHash>;
LinkMap make_link_map();  // empty

// What a tree derives from its records, once.
struct TreeIndex {
  std::vector<uint64_t> totals;  // own bytes of the folder and all below it
  // The same for reclaimable bytes; empty when the tree has none, which
  // saves 8 bytes per folder where the system reclaims nothing.
  std::vector<uint64_t> reclaimable_totals;
  std::vector<uint16_t> derived_flags;  // the folder's flags, PARTIAL added from below
  std::vector<uint32_t> child_offsets;  // folder count + 1; children of f at [f], [f + 1])
  std::vector<FolderId> children;       // living children, grouped by parent, in id order
};

// What labelling needs once per tree beyond its root (filled by the label
// rules on first use).
struct LabelContext {
  std::optional<std::string> home;  // canonical $HOME; nothing when unset or unresolvable
};

// Everything a tree is made of, as moved out of it.
struct TreeParts {
  std::vector<Folder> folders;           // the records, by id
  std::vector<LargeFile> largest_files;  // the largest files met
  std::vector<uint64_t> reclaimable;     // per folder; may be shorter, or empty
  std::shared_ptr<NameStore> names;      // names by NameId
  LinkMap links;                         // hard links counted
  RootPath root;                         // the root, captured once
  uint32_t stamp = 0;                    // the tree's stamp
  bool stopped = false;                  // the scan was stopped before the end
};

class TreeEditor;

class Tree {
 public:
  // A tree of the given parts. `root` is the scan's root as captured when
  // the scan opened it; absent, it is captured now from name 0.
  static std::shared_ptr<Tree> from_parts(std::vector<Folder> folders,
                                          std::vector<LargeFile> largest_files,
                                          std::vector<uint64_t> reclaimable,
                                          std::shared_ptr<NameStore> names, LinkMap links,
                                          uint32_t stamp, bool stopped,
                                          std::optional<RootPath> root = std::nullopt);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Read access.
  uint32_t folder_count() const { return uint32_t(folders_.size()); }
  const Folder& folder(FolderId id) const { return folders_[id]; }
  std::span<const Folder> folders() const { return folders_; }
  std::string_view name_bytes(NameId id) const { return names_->get(id); }
  const TreeIndex& index() const;
  uint32_t stamp() const { return stamp_; }
  bool stopped() const { return stopped_; }
  const std::vector<LargeFile>& largest_files() const { return largest_; }
  const std::vector<uint64_t>& reclaimable() const { return reclaimable_; }
  const LinkMap& links() const { return links_; }
  const std::shared_ptr<NameStore>& names() const { return names_; }
  // The root as typed, its canonical path and device, fixed for the tree's life.
  const RootPath& root() const { return root_; }

  // The root as typed, then each name down to `id`.
  std::string path_bytes(FolderId id) const;
  // Each name below the root down to `id`; "" for the root.
  std::string relative_path_bytes(FolderId id) const;
  // The same names one by one (none for the root), viewing the name store.
  std::vector<std::string_view> names_below_root(FolderId id) const;

  // A copy to change while this tree stays readable by others: records,
  // large files, reclaimable bytes and hard links copied, names shared, the
  // same stamp and root; its index is derived afresh when first asked. Only
  // a TreeEditor changes it.
  std::shared_ptr<Tree> editable_copy() const;
  // The same with this tree's index copied along.
  std::shared_ptr<Tree> copy() const;
  // Everything the tree is made of, moved out; the tree is empty after.
  // Only for a tree nobody else holds, such as one being edited.
  TreeParts take_parts() &&;

  // Computed by `compute` the first time, then kept for the tree's life.
  template <class F>
  const LabelContext& label_context(F&& compute) const {
    std::call_once(label_once_, [&] { label_ctx_ = compute(); });
    return label_ctx_;
  }

 private:
  Tree() = default;
  // The editor alone changes records, and only of a tree nobody else has
  // seen yet: everyone else may rely on a tree never changing.
  friend class TreeEditor;
  void reset_index();

  std::vector<Folder> folders_;                           // the records, by id
  std::vector<LargeFile> largest_;                        // the largest files met
  std::vector<uint64_t> reclaimable_;                     // per folder; may be shorter, or empty
  std::shared_ptr<NameStore> names_;                      // names by NameId, shared with the scan
  LinkMap links_;                                         // hard links counted, for a live scan
  RootPath root_;                                         // the root, captured once
  mutable std::atomic<const TreeIndex*> index_{nullptr};  // set once derived
  mutable std::mutex index_mu_;                           // serialises deriving the index
  mutable std::unique_ptr<TreeIndex> index_own_;          // owns what index_ points to
  uint32_t stamp_ = 0;                                    // from next_stamp(); tells trees apart
  bool stopped_ = false;                                  // the scan was stopped before the end
  mutable std::once_flag label_once_;                     // guards label_ctx_
  mutable LabelContext label_ctx_;                        // computed on first use
};

// Derives the index of `folders` (with `reclaimable`, possibly shorter).
TreeIndex derive_index(std::span<const Folder> folders, std::span<const uint64_t> reclaimable);
// The same over any table with size() and operator[] giving a Folder.
template <class Records>
TreeIndex derive_index_of(const Records& folders, std::span<const uint64_t> reclaimable);

// "EPERM", "EACCES", "errno {}" for a DENIED record; nothing otherwise.
std::optional<std::string> error_text(const Folder& f);

// The folders from the root's child down to `id`, in that order; empty for
// the root. `folders` is any table whose operator[] gives a Folder. The
// one walk up by parents that every path and every open from the root
// reads its names from.
template <class Records>
std::vector<FolderId> chain_below_root(const Records& folders, FolderId id) {
  std::vector<FolderId> chain;
  for (FolderId f = id; f != 0; f = folders[f].parent) chain.push_back(f);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// `root`, then the name of each folder from below the root down to `id`,
// one '/' between, never doubled. `folders` is any table whose operator[]
// gives a Folder; `name_of(id)` gives a folder's name bytes.
template <class Records, class NameOf>
std::string folder_path(const Records& folders, std::string_view root, FolderId id,
                        NameOf&& name_of) {
  std::string out(root);
  for (FolderId f : chain_below_root(folders, id)) append_component(out, name_of(f));
  return out;
}

template <class Records>
TreeIndex derive_index_of(const Records& folders, std::span<const uint64_t> reclaimable) {
  size_t n = folders.size();
  TreeIndex ix;
  ix.totals.assign(n, 0);
  bool any_reclaimable =
      std::any_of(reclaimable.begin(), reclaimable.end(), [](uint64_t b) { return b != 0; });
  if (any_reclaimable) ix.reclaimable_totals.assign(n, 0);
  ix.derived_flags.assign(n, 0);
  ix.child_offsets.assign(n + 1, 0);
  // Backward: every child is complete before it is added to its parent.
  for (size_t i = n; i-- > 0;) {
    const Folder f = folders[FolderId(i)];
    ix.totals[i] += f.own;
    if (any_reclaimable && i < reclaimable.size()) ix.reclaimable_totals[i] += reclaimable[i];
    ix.derived_flags[i] |= f.flags;
    if (i == 0) continue;
    ix.totals[f.parent] += ix.totals[i];
    if (any_reclaimable) ix.reclaimable_totals[f.parent] += ix.reclaimable_totals[i];
    if (ix.derived_flags[i] & (DENIED | PARTIAL)) ix.derived_flags[f.parent] |= PARTIAL;
    if (!(f.flags & GONE)) ix.child_offsets[f.parent + 1]++;
  }
  for (size_t i = 0; i < n; i++) ix.child_offsets[i + 1] += ix.child_offsets[i];
  ix.children.resize(ix.child_offsets[n]);
  std::vector<uint32_t> cursor(ix.child_offsets.begin(), ix.child_offsets.end() - 1);
  for (size_t i = 1; i < n; i++) {
    const Folder f = folders[FolderId(i)];
    if (!(f.flags & GONE)) ix.children[cursor[f.parent]++] = FolderId(i);
  }
  return ix;
}

}  // namespace tallmap
