// The tree's storage. Records are a plain vector, immutable once the tree
// is handed out; names live in a NameStore shared by every tree of one
// scan and written by many workers at once; the index is derived under a
// once-only guard the first time anyone asks, and published through an
// atomic pointer so that later readers take no lock.
#include "core/tree/tree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include "core/sys/memory.h"

namespace tallmap {

uint32_t next_stamp() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- NameStore -------------------------------------------------------------
//
// Slots live in segments of doubling size (1024, 2048, ...), so a slot never
// moves once handed out and readers need no lock. Name bytes go into chunks
// claimed by an atomic bump; a full chunk is replaced by a new one pushed
// onto a lock-free list that the destructor walks.

struct NameStore::Chunk {
  Chunk* next;               // the chunk filled before this one
  size_t capacity;           // bytes after the header
  std::atomic<size_t> used;  // bytes claimed so far (may run past capacity)
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

static constexpr size_t CHUNK_BYTES = 64 * 1024;

NameStore::NameStore() {
  static_assert(std::is_trivially_destructible_v<Slot>, "slot segments are freed as plain blocks");
  for (auto& s : segments_) s.store(nullptr, std::memory_order_relaxed);
}

NameStore::~NameStore() {
  // Slots are trivially destructible: their segments are freed as blocks.
  for (int i = 0; i < SEGMENTS; i++) std::free(segments_[i].load());
  for (Chunk* c = chunk_.load(); c;) {
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
}

static inline void segment_of(uint64_t id, int first_bits, int* seg, uint64_t* off) {
  uint64_t v = id + (uint64_t(1) << first_bits);
  int top = 63 - std::countl_zero(v);
  *seg = top - first_bits;
  *off = v - (uint64_t(1) << top);
}

NameStore::Slot* NameStore::slot(uint64_t id, bool create) {
  int seg;
  uint64_t off;
  segment_of(id, FIRST_SEGMENT_BITS, &seg, &off);
  Slot* s = segments_[seg].load(std::memory_order_acquire);
  if (!s && create) {
    size_t n = size_t(1) << (seg + FIRST_SEGMENT_BITS);
    Slot* fresh = static_cast<Slot*>(checked_malloc(n * sizeof(Slot)));
    std::uninitialized_default_construct_n(fresh, n);
    for (size_t i = 0; i < n; i++) fresh[i].written.store(false, std::memory_order_relaxed);
    if (segments_[seg].compare_exchange_strong(s, fresh, std::memory_order_acq_rel))
      s = fresh;
    else
      std::free(fresh);
  }
  return s ? s + off : nullptr;
}

const char* NameStore::store_bytes(std::string_view bytes) {
  if (bytes.empty()) return "";
  // A NUL after every name lets a name be passed to the system as it lies.
  size_t n = bytes.size() + 1;
  for (;;) {
    Chunk* c = chunk_.load(std::memory_order_acquire);
    if (c) {
      size_t at = c->used.fetch_add(n, std::memory_order_relaxed);
      if (at + n <= c->capacity) {
        std::memcpy(c->data() + at, bytes.data(), n - 1);
        c->data()[at + n - 1] = '\0';
        return c->data() + at;
      }
    }
    size_t cap = std::max(CHUNK_BYTES, n);
    auto* fresh = static_cast<Chunk*>(checked_malloc(sizeof(Chunk) + cap));
    fresh->next = c;
    fresh->capacity = cap;
    fresh->used.store(0, std::memory_order_relaxed);
    if (!chunk_.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) std::free(fresh);
  }
}

std::optional<NameId> NameStore::append(std::string_view bytes) {
  uint64_t id = next_.fetch_add(1, std::memory_order_acq_rel);
  if (id > 0xFFFFFFFFull) {
    next_.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  Slot* s = slot(id, true);
  s->data = store_bytes(bytes);
  s->size = uint32_t(bytes.size());
  s->written.store(true, std::memory_order_release);
  return NameId(id);
}

std::string_view NameStore::get(NameId id) const {
  int seg;
  uint64_t off;
  segment_of(id, FIRST_SEGMENT_BITS, &seg, &off);
  const Slot* s = segments_[seg].load(std::memory_order_acquire);
  if (!s || !s[off].written.load(std::memory_order_acquire)) return {};
  return {s[off].data, s[off].size};
}

// ---- LinkMap ---------------------------------------------------------------

LinkMap make_link_map() { return LinkMap(); }

// ---- Tree ------------------------------------------------------------------

std::shared_ptr<Tree> Tree::from_parts(std::vector<Folder> folders,
                                       std::vector<LargeFile> largest_files,
                                       std::vector<uint64_t> reclaimable,
                                       std::shared_ptr<NameStore> names, LinkMap links,
                                       uint32_t stamp, bool stopped, std::optional<RootPath> root) {
  std::shared_ptr<Tree> t(new Tree());
  t->root_ = root ? std::move(*root) : capture_root(names->get(0));
  t->folders_ = std::move(folders);
  t->largest_ = std::move(largest_files);
  t->reclaimable_ = std::move(reclaimable);
  t->names_ = std::move(names);
  t->links_ = std::move(links);
  t->stamp_ = stamp;
  t->stopped_ = stopped;
  return t;
}

TreeIndex derive_index(std::span<const Folder> folders, std::span<const uint64_t> reclaimable) {
  return derive_index_of(folders, reclaimable);
}

const TreeIndex& Tree::index() const {
  if (const TreeIndex* ix = index_.load(std::memory_order_acquire)) return *ix;
  std::lock_guard lock(index_mu_);
  if (const TreeIndex* ix = index_.load(std::memory_order_relaxed)) return *ix;
  index_own_ = std::make_unique<TreeIndex>(derive_index(folders_, reclaimable_));
  index_.store(index_own_.get(), std::memory_order_release);
  return *index_own_;
}

void Tree::reset_index() {
  index_.store(nullptr, std::memory_order_release);
  index_own_.reset();
}

std::string Tree::path_bytes(FolderId id) const {
  return folder_path(folders_, name_bytes(folders_[0].name), id,
                     [&](FolderId f) { return name_bytes(folders_[f].name); });
}

std::string Tree::relative_path_bytes(FolderId id) const {
  return folder_path(folders_, "", id, [&](FolderId f) { return name_bytes(folders_[f].name); });
}

std::vector<std::string_view> Tree::names_below_root(FolderId id) const {
  std::vector<std::string_view> out;
  for (FolderId f : chain_below_root(folders_, id)) out.push_back(name_bytes(folders_[f].name));
  return out;
}

std::shared_ptr<Tree> Tree::copy() const {
  const TreeIndex& ix = index();
  std::shared_ptr<Tree> t = editable_copy();
  t->index_own_ = std::make_unique<TreeIndex>(ix);
  t->index_.store(t->index_own_.get(), std::memory_order_release);
  return t;
}

std::shared_ptr<Tree> Tree::editable_copy() const {
  std::shared_ptr<Tree> t(new Tree());
  t->folders_ = folders_;
  t->largest_ = largest_;
  t->reclaimable_ = reclaimable_;
  t->names_ = names_;
  t->links_ = links_;
  t->root_ = root_;
  t->stamp_ = stamp_;
  t->stopped_ = stopped_;
  return t;
}

TreeParts Tree::take_parts() && {
  reset_index();
  return TreeParts{.folders = std::move(folders_),
                   .largest_files = std::move(largest_),
                   .reclaimable = std::move(reclaimable_),
                   .names = std::move(names_),
                   .links = std::move(links_),
                   .root = std::move(root_),
                   .stamp = stamp_,
                   .stopped = stopped_};
}

std::optional<std::string> error_text(const Folder& f) {
  if (!(f.flags & DENIED)) return std::nullopt;
  if (f.errnum == 1) return "EPERM";
  if (f.errnum == 13) return "EACCES";
  return "errno " + std::to_string(f.errnum);
}

}  // namespace tallmap
