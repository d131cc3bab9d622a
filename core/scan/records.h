// Scan layer: where a running scan puts what it finds (its records):
// folder records appended without locks and readable as a prefix while the
// scan runs, interned names, and the largest files met so far.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scan/listing.h"
#include "core/sys/memory.h"
#include "core/sys/path.h"
#include "core/tree/tree.h"

namespace tallmap {

// Append-only vector for many writers and concurrent readers: a slot is
// reserved by an atomic counter, written, then marked written. Elements
// never move, so readers need no lock.
template <class T>
class ConcurrentVector {
 public:
  ConcurrentVector() {
    for (auto& s : items_) s.store(nullptr, std::memory_order_relaxed);
    for (auto& s : marks_) s.store(nullptr, std::memory_order_relaxed);
  }
  ~ConcurrentVector() {
    for (auto& s : items_) std::free(s.load());
    for (auto& s : marks_) std::free(s.load());
  }
  ConcurrentVector(const ConcurrentVector&) = delete;
  ConcurrentVector& operator=(const ConcurrentVector&) = delete;

  uint64_t reserve() { return next_.fetch_add(1, std::memory_order_relaxed); }

  void write(uint64_t slot, const T& value) {
    auto [seg, off] = locate(slot);
    T* items = segment(items_[seg], seg, sizeof(T));
    uint8_t* marks = segment(marks_[seg], seg, 1);
    items[off] = value;
    std::atomic_ref<uint8_t>(marks[off]).store(1, std::memory_order_release);
  }

  // Slots 0..n-1 are written and n is reserved-but-unwritten or unreserved.
  uint64_t written_prefix() const {
    uint64_t reserved = next_.load(std::memory_order_acquire);
    uint64_t n = 0;
    while (n < reserved && is_written(n)) ++n;
    return n;
  }

  // Only for slots known to be written.
  const T& at(uint64_t slot) const {
    auto [seg, off] = locate(slot);
    return items_[seg].load(std::memory_order_acquire)[off];
  }

  template <class F>
  void for_each_written(uint64_t count, F&& f) const {
    for (uint64_t i = 0; i < count; ++i) f(at(i));
  }

  // Appends the first `count` slots to `out`, freeing each segment once it
  // is copied, so the copy never doubles the memory. The vector is empty
  // afterwards; nobody may read or write it meanwhile.
  void drain_into(std::vector<T>& out, uint64_t count) {
    for (int seg = 0; seg < SEGMENTS && count > 0; ++seg) {
      T* items = items_[seg].load(std::memory_order_acquire);
      uint64_t n = std::min(count, segment_len(seg));
      out.insert(out.end(), items, items + n);
      count -= n;
      std::free(items_[seg].exchange(nullptr));
      std::free(marks_[seg].exchange(nullptr));
    }
    for (int seg = 0; seg < SEGMENTS; ++seg) {
      std::free(items_[seg].exchange(nullptr));
      std::free(marks_[seg].exchange(nullptr));
    }
    next_.store(0);
  }

 private:
  static constexpr int FIRST_BITS = 12;
  static constexpr int SEGMENTS = 34 - FIRST_BITS;  // room for more than 2^32 slots

  static std::pair<int, uint64_t> locate(uint64_t slot) {
    uint64_t block = (slot >> FIRST_BITS) + 1;
    int seg = std::bit_width(block) - 1;
    uint64_t start = ((uint64_t(1) << seg) - 1) << FIRST_BITS;
    return {seg, slot - start};
  }
  static uint64_t segment_len(int seg) { return uint64_t(1) << (FIRST_BITS + seg); }

  // calloc keeps untouched pages of big segments out of the resident set.
  template <class P>
  static P* segment(std::atomic<P*>& s, int seg, size_t elem) {
    P* p = s.load(std::memory_order_acquire);
    if (p) return p;
    auto* fresh = static_cast<P*>(checked_calloc(segment_len(seg), elem));
    if (s.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    std::free(fresh);
    return p;
  }

  bool is_written(uint64_t slot) const {
    auto [seg, off] = locate(slot);
    uint8_t* marks = marks_[seg].load(std::memory_order_acquire);
    return marks && std::atomic_ref<uint8_t>(marks[off]).load(std::memory_order_acquire);
  }

  std::atomic<uint64_t> next_{0};          // slots reserved so far
  std::atomic<T*> items_[SEGMENTS];        // segment k holds 2^(12+k) slots
  std::atomic<uint8_t*> marks_[SEGMENTS];  // 1 per written slot
};

// Makes equal names share one NameStore entry. One lock per folder's batch.
class NameInterner {
 public:
  NameInterner();
  // Turns every subfolder's name offset in `listing` into its NameId;
  // false once the name store is full. Not for a listing interned before.
  bool intern(NameStore& names, DirListing& listing);
  // Forgets every name (its table's memory too); later names are no
  // longer shared with earlier ones.
  void clear();

 private:
  std::optional<NameId> intern_one(NameStore& names, std::string_view bytes);
  void grow();

  std::mutex mu_;                // one batch of names at a time
  std::vector<uint64_t> slots_;  // (hash low 32 << 32) | id; EMPTY when free
  size_t used_ = 0;              // slots in use
};

// The largest files met so far: a min-heap of at most LARGE_FILES_MAX.
// Files of equal size are ranked by inode and device number, so that which
// of them are kept depends on the tree alone, never on the order in which
// the scan's threads met them.
class LargeFileHeap {
 public:
  // Starts from `entries` (at most LARGE_FILES_MAX), e.g. a tree's own.
  // Their inode numbers are not known: among files of one size they rank
  // below every file offered later.
  void seed(std::vector<LargeFile> entries);
  // Offers a listing's candidates of `folder` (names moved out of those
  // kept), each with its device and inode at the same index of `keys`.
  void offer(FolderId folder, std::span<SizedName> candidates, std::span<const DevIno> keys);
  std::vector<LargeFile> entries_below(uint64_t folder_count);
  std::vector<LargeFile> take();
  const LargeThreshold& threshold() const { return threshold_; }

  // One kept file and its tie key.
  struct Entry {
    LargeFile file;    // what the tree keeps
    uint64_t ino = 0;  // st_ino, 0 when seeded
    uint64_t dev = 0;  // st_dev, 0 when seeded
  };

 private:
  void publish_threshold();

  std::mutex mu_;             // guards heap_
  std::vector<Entry> heap_;   // min-heap by (size, ino, dev, folder, name)
  LargeThreshold threshold_;  // what the next candidate must reach
};

struct ReclaimPair {
  FolderId id = 0;     // the folder
  uint64_t bytes = 0;  // its reclaimable bytes
};

struct ScanRecords {
  std::vector<Folder> base;                // records that precede this scan's
  std::vector<uint64_t> base_reclaimable;  // their reclaimable bytes, when gathered
  ConcurrentVector<Folder> records;        // this scan's records, ids after base
  std::shared_ptr<NameStore> names;        // shared with every tree of the scan
  NameInterner interner;                   // makes equal names share an entry
  LargeFileHeap large;                     // the largest files met so far
  std::unique_ptr<ConcurrentVector<ReclaimPair>> reclaimable;  // only when asked for
  uint32_t stamp = 0;            // the stamp of every tree of the scan
  std::optional<RootPath> root;  // the root as captured when it was opened
  // Guards `drained`: snapshots read the records under it, and finishing
  // moves them out under it.
  std::mutex drain_mu;
  bool drained = false;  // the records were moved into a tree
  // One past the last id a scan may give: ids are u32 and NO_PARENT is not
  // an id. A lower limit makes a scan refuse sooner, as it would at 2^32.
  uint64_t id_limit = NO_PARENT;
};

// Records for a new scan: name 0 is the root path as given; takes a stamp.
std::shared_ptr<ScanRecords> new_records(std::string_view root_path, bool reclaimable);
// What a scan continues: an existing tree's parts, moved in, not copied.
struct ScanBase {
  std::shared_ptr<NameStore> names;   // the tree's names
  uint32_t stamp = 0;                 // the tree's stamp
  std::vector<Folder> folders;        // the tree's records
  std::vector<uint64_t> reclaimable;  // their reclaimable bytes, or empty
  std::vector<LargeFile> large;       // the tree's largest files
  std::optional<RootPath> root;       // the tree's root
};
// Records that continue `base`: new ids follow its records, the largest
// files are merged with its own and its reclaimable bytes are kept.
std::shared_ptr<ScanRecords> continue_records(ScanBase base, bool reclaimable);

// What a live scan keeps to take snapshots of a running scan.
struct ScanHandles {
  std::shared_ptr<ScanRecords> records;  // the running scan's records
};

// Everything recorded so far as a Tree; null before the root is recorded.
std::shared_ptr<Tree> snapshot(const ScanHandles& handles);

}  // namespace tallmap
