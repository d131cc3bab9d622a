// Which folder a file handle names, answered without a system call: every
// event of a filesystem mark names its folder by handle, and most of them
// (a log or a database written elsewhere on the same disk) concern folders
// outside the tree, which must cost next to nothing.
//
// The table is flat. The handle bytes of each folder sit in an arena by
// folder id, all of one size (a filesystem hands out handles of one type
// and size for folders); an open-addressing table of u32 slots, probed
// linearly, holds folder ids (or, with the top bit set, indexes of handles
// known to lie outside the tree). A slot answers only when the handle's
// bytes equal those it points at, so a hash collision costs one more probe
// and never a wrong answer. A folder that takes a new handle, or a handle
// that moves to another folder, leaves a dead slot behind that can no
// longer match; dead slots are dropped when the table is rebuilt. A handle
// of another type or size (a filesystem that mixes them) goes to a small
// side map keyed by its bytes.
//
// Belongs to one thread; whoever shares it locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/live/fanotify.h"
#include "core/sys/hash.h"
#include "core/tree/tree.h"

namespace tallmap {

// Outside handles are forgotten all at once beyond this many: a busy disk
// with many folders written outside the tree does not grow the table
// without end; forgotten ones are looked up again when they next appear.
inline constexpr size_t OUTSIDE_HANDLES_MAX = 65536;

class HandleCache {
 public:
  // The hash of a handle's bytes. Any function is correct, even one that
  // makes every handle collide: a slot answers only when the bytes match.
  using HashFn = uint64_t (*)(std::string_view);

  enum class Kind : uint8_t {
    Unknown,  // never bound: ask the system
    Folder,   // the folder `id`
    Outside,  // a folder outside the tree
  };
  struct Hit {
    Kind kind = Kind::Unknown;  // what the handle names
    FolderId id = 0;            // the folder, for Kind::Folder
  };

  explicit HandleCache(HashFn hash = nullptr);

  // What `h` names. Expected O(1), no allocation.
  Hit find(const FileHandle& h) const;
  // `h` names folder `id` from now on. The handle `id` had before, and
  // the folder `h` named before (or its being outside), are forgotten.
  void bind(const FileHandle& h, FolderId id);
  // `h` names a folder outside the tree, unless it names a folder of the
  // tree already.
  void bind_outside(const FileHandle& h);
  // Folder ids moved: `remap` holds, per old id, the new id or
  // REMAP_REMOVED. Handles of removed folders are forgotten.
  void remap(std::span<const uint32_t> remap);
  // Hands back spare capacity, once a scan has bound every folder.
  void shrink();

  // Folders bound now, and outside handles remembered.
  size_t folder_count() const;
  size_t outside_count() const { return outside_live_; }
  // Bytes held, slots and arenas included.
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t EMPTY = 0xFFFFFFFFu;    // a slot never used
  static constexpr uint32_t OUTSIDE = 0x80000000u;  // slot bit: an outside handle's index
  static constexpr size_t NOT_FOUND = SIZE_MAX;

  bool regular(const FileHandle& h) const {
    return h.type == type_ && h.size == stride_ && stride_ != 0;
  }
  size_t home(const FileHandle& h) const;
  bool slot_matches(uint32_t v, const FileHandle& h) const;
  // The slot that answers for `h`, or NOT_FOUND.
  size_t locate(const FileHandle& h) const;
  // Puts `v` in the first free slot of `h`'s probe sequence.
  void place(const FileHandle& h, uint32_t v);
  // A new table sized for what is live now, without dead slots.
  void rebuild();
  void grow_if_full();
  std::string odd_key(const FileHandle& h) const;
  const uint8_t* folder_bytes(FolderId id) const { return arena_.data() + size_t(id) * stride_; }
  const uint8_t* outside_bytes(uint32_t i) const { return outside_.data() + size_t(i) * stride_; }

  HashFn hash_;                   // of a handle's bytes; null: the process's keyed hash
  int32_t type_ = 0;              // the handle type of the arena; set by the first bind
  uint32_t stride_ = 0;           // bytes per handle in the arenas; 0 until the first bind
  std::vector<uint8_t> arena_;    // by folder id: its handle's bytes
  std::vector<bool> bound_;       // by folder id: the arena holds its handle
  std::vector<uint8_t> outside_;  // handles outside the tree, one after another
  std::vector<bool> outside_ok_;  // by outside index: still outside
  size_t outside_live_ = 0;       // outside handles still outside
  std::vector<uint32_t> slots_;   // the table: EMPTY, a folder id, or OUTSIDE | index
  size_t used_ = 0;               // slots not EMPTY, dead ones included
  // Handles not of the arena's type and size: type and bytes -> folder id,
  // or EMPTY for outside.
  std::unordered_map<std::string, uint32_t, BytesHash> odd_;
};

}  // namespace tallmap
