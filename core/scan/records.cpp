// Where a running scan writes. Three structures, each shaped by who
// touches it at once:
//
// Folder records go into a ConcurrentVector: a writer reserves a slot
// with one atomic add and marks it written afterwards, so workers never
// wait on each other and a snapshot reads the longest written prefix
// while the walk goes on. Records a relist continues sit before them in
// `base`, so new ids follow old ones.
//
// Names are interned per folder batch under one lock: an open-addressing
// table of (32-bit hash tag, NameId) in one u64 per slot, probed linearly
// and compared against the name store itself, so it holds no copy of any
// name. Equal names (every "src", "node_modules", ".git") then share one
// entry of the store, which is what keeps a tree of millions of folders
// small. The table is dropped when the walk ends.
//
// The largest files are a min-heap of at most LARGE_FILES_MAX under a
// lock; the smallest kept (size, inode) is published as the threshold that
// listings read without the lock, so that almost every file is turned away
// before a name is copied or the lock taken. Ties between equal sizes go
// by inode and device, never by which worker came first, so that a tree's
// largest files do not depend on the order of the walk.
#include "core/scan/records.h"

#include "core/sys/hash.h"

#include <algorithm>
#include <cstring>

namespace tallmap {
namespace {

constexpr uint64_t EMPTY = ~uint64_t(0);
constexpr size_t INTERNER_START = 1024;

using Entry = LargeFileHeap::Entry;

// Ranks kept files: by size, then by inode and device, which do not depend
// on the order of the walk; folder and name only separate seeded entries.
bool entry_less(const Entry& a, const Entry& b) {
  if (a.file.size != b.file.size) return a.file.size < b.file.size;
  if (a.ino != b.ino) return a.ino < b.ino;
  if (a.dev != b.dev) return a.dev < b.dev;
  return large_file_less(a.file, b.file);
}

// Min-heap order: the smallest entry at the front.
bool heap_greater(const Entry& a, const Entry& b) { return entry_less(b, a); }

}  // namespace

NameInterner::NameInterner() : slots_(INTERNER_START, EMPTY) {}

void NameInterner::clear() {
  std::lock_guard lock(mu_);
  std::vector<uint64_t>(INTERNER_START, EMPTY).swap(slots_);
  used_ = 0;
}

void NameInterner::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, EMPTY);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (uint64_t v : old) {
    if (v == EMPTY) continue;
    size_t i = size_t(v >> 32) & mask;
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = v;
  }
}

std::optional<NameId> NameInterner::intern_one(NameStore& names, std::string_view bytes) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  uint32_t tag = uint32_t(keyed_hash(bytes));
  size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  for (; slots_[i] != EMPTY; i = (i + 1) & mask) {
    uint64_t v = slots_[i];
    if (uint32_t(v >> 32) == tag && names.get(NameId(v)) == bytes) return NameId(v);
  }
  std::optional<NameId> id = names.append(bytes);
  // The table cannot hold the last id; no real scan gets near it.
  if (!id || *id == NO_PARENT) return std::nullopt;
  slots_[i] = (uint64_t(tag) << 32) | *id;
  ++used_;
  return id;
}

bool NameInterner::intern(NameStore& names, DirListing& listing) {
  std::lock_guard lock(mu_);
  // One growth to the final size instead of several with two tables alive.
  size_t want = used_ + listing.subdirs.size() + listing.other_subdirs.size();
  while ((want + 1) * 4 > slots_.size() * 3) grow();
  for (std::vector<Subdir>* list : {&listing.subdirs, &listing.other_subdirs}) {
    for (Subdir& d : *list) {
      std::optional<NameId> id = intern_one(names, listing.name_bytes(d));
      if (!id) return false;
      d.name = *id;
    }
  }
  return true;
}

void LargeFileHeap::publish_threshold() {
  if (heap_.size() < LARGE_FILES_MAX) return;
  // The inode first: a reader that sees the new size sees its inode too.
  threshold_.ino.store(heap_.front().ino, std::memory_order_relaxed);
  threshold_.size.store(heap_.front().file.size, std::memory_order_release);
}

void LargeFileHeap::offer(FolderId folder, std::span<SizedName> candidates,
                          std::span<const DevIno> keys) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < candidates.size() && i < keys.size(); i++) {
    SizedName& c = candidates[i];
    Entry e{.file = {c.size, folder, std::move(c.name)}, .ino = keys[i].ino, .dev = keys[i].dev};
    if (heap_.size() < LARGE_FILES_MAX) {
      heap_.push_back(std::move(e));
      std::push_heap(heap_.begin(), heap_.end(), heap_greater);
      continue;
    }
    if (!entry_less(heap_.front(), e)) continue;
    std::pop_heap(heap_.begin(), heap_.end(), heap_greater);
    heap_.back() = std::move(e);
    std::push_heap(heap_.begin(), heap_.end(), heap_greater);
  }
  publish_threshold();
}

void LargeFileHeap::seed(std::vector<LargeFile> entries) {
  std::lock_guard lock(mu_);
  heap_.clear();
  heap_.reserve(entries.size());
  for (LargeFile& f : entries) heap_.push_back(Entry{.file = std::move(f)});
  if (heap_.size() > LARGE_FILES_MAX) {
    std::sort(heap_.begin(), heap_.end(), heap_greater);  // greatest first
    heap_.resize(LARGE_FILES_MAX);
  }
  std::make_heap(heap_.begin(), heap_.end(), heap_greater);
  publish_threshold();
}

std::vector<LargeFile> LargeFileHeap::entries_below(uint64_t folder_count) {
  std::lock_guard lock(mu_);
  std::vector<LargeFile> out;
  for (const Entry& e : heap_)
    if (e.file.folder < folder_count) out.push_back(e.file);
  return out;
}

std::vector<LargeFile> LargeFileHeap::take() {
  std::lock_guard lock(mu_);
  std::vector<LargeFile> out;
  out.reserve(heap_.size());
  for (Entry& e : heap_) out.push_back(std::move(e.file));
  heap_.clear();
  heap_.shrink_to_fit();
  return out;
}

std::shared_ptr<ScanRecords> new_records(std::string_view root_path, bool reclaimable) {
  auto names = std::make_shared<NameStore>();
  names->append(root_path);  // entry 0 of a fresh store
  return continue_records(ScanBase{.names = std::move(names),
                                   .stamp = next_stamp(),
                                   .folders = {},
                                   .reclaimable = {},
                                   .large = {},
                                   .root = std::nullopt},
                          reclaimable);
}

std::shared_ptr<ScanRecords> continue_records(ScanBase base, bool reclaimable) {
  auto store = std::make_shared<ScanRecords>();
  store->base = std::move(base.folders);
  store->base_reclaimable = std::move(base.reclaimable);
  store->names = std::move(base.names);
  store->stamp = base.stamp;
  store->root = std::move(base.root);
  store->large.seed(std::move(base.large));
  if (reclaimable) store->reclaimable = std::make_unique<ConcurrentVector<ReclaimPair>>();
  return store;
}

std::shared_ptr<Tree> snapshot(const ScanHandles& handles) {
  ScanRecords& store = *handles.records;
  std::lock_guard lock(store.drain_mu);
  if (store.drained) return nullptr;
  uint64_t written = store.records.written_prefix();
  if (store.base.empty() && written == 0) return nullptr;
  std::vector<Folder> folders;
  folders.reserve(store.base.size() + written);
  folders.assign(store.base.begin(), store.base.end());
  store.records.for_each_written(written, [&](const Folder& f) { folders.push_back(f); });
  std::vector<LargeFile> large = store.large.entries_below(folders.size());
  std::vector<uint64_t> reclaimable;
  if (store.reclaimable) {
    reclaimable = store.base_reclaimable;
    reclaimable.resize(folders.size(), 0);
    ConcurrentVector<ReclaimPair>& pairs = *store.reclaimable;
    pairs.for_each_written(pairs.written_prefix(), [&](const ReclaimPair& p) {
      if (p.id < reclaimable.size()) reclaimable[p.id] = p.bytes;
    });
  }
  return Tree::from_parts(std::move(folders), std::move(large), std::move(reclaimable), store.names,
                          make_link_map(), store.stamp, false, store.root);
}

}  // namespace tallmap
