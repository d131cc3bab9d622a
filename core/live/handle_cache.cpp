// The flat handle table: linear probing over u32 slots whose answers are
// checked against the handle bytes they point at.
#include "core/live/handle_cache.h"

#include <algorithm>
#include <cstring>

#include "core/tree/editor.h"

namespace tallmap {
namespace {

// Grow when more than this share of the slots is taken (dead ones count),
// to this many slots per live entry: between the two a folder costs 1.25
// to 1.9 slots of 4 bytes.
constexpr double LOAD_MAX = 0.8;
constexpr double SLOTS_PER_ENTRY = 1.875;
constexpr size_t SLOTS_MIN = 16;

uint64_t process_hash(std::string_view bytes) { return keyed_hash(bytes); }

}  // namespace

HandleCache::HandleCache(HashFn hash) : hash_(hash ? hash : &process_hash) {
  slots_.assign(SLOTS_MIN, EMPTY);
}

size_t HandleCache::home(const FileHandle& h) const {
  // Multiply-shift maps the hash onto any table size, not only powers of two.
  uint64_t top = hash_(h.view()) >> 32;
  return size_t((top * uint64_t(slots_.size())) >> 32);
}

bool HandleCache::slot_matches(uint32_t v, const FileHandle& h) const {
  if (v & OUTSIDE) {
    uint32_t i = v & ~OUTSIDE;
    return outside_ok_[i] && std::memcmp(outside_bytes(i), h.bytes, stride_) == 0;
  }
  return v < bound_.size() && bound_[v] && std::memcmp(folder_bytes(v), h.bytes, stride_) == 0;
}

size_t HandleCache::locate(const FileHandle& h) const {
  const size_t n = slots_.size();
  for (size_t i = home(h);; i = i + 1 == n ? 0 : i + 1) {
    uint32_t v = slots_[i];
    if (v == EMPTY) return NOT_FOUND;
    if (slot_matches(v, h)) return i;
  }
}

void HandleCache::place(const FileHandle& h, uint32_t v) {
  const size_t n = slots_.size();
  size_t i = home(h);
  while (slots_[i] != EMPTY) i = i + 1 == n ? 0 : i + 1;
  slots_[i] = v;
  ++used_;
}

std::string HandleCache::odd_key(const FileHandle& h) const {
  std::string key(reinterpret_cast<const char*>(&h.type), sizeof h.type);
  key.append(h.view());
  return key;
}

HandleCache::Hit HandleCache::find(const FileHandle& h) const {
  if (!regular(h)) {
    if (odd_.empty()) return {};
    auto it = odd_.find(odd_key(h));
    if (it == odd_.end()) return {};
    if (it->second == EMPTY) return {Kind::Outside, 0};
    return {Kind::Folder, it->second};
  }
  size_t i = locate(h);
  if (i == NOT_FOUND) {
    // Folder ids too large for a slot live beside the table too.
    auto it = odd_.empty() ? odd_.end() : odd_.find(odd_key(h));
    if (it == odd_.end() || it->second == EMPTY) return {};
    return {Kind::Folder, it->second};
  }
  uint32_t v = slots_[i];
  if (v & OUTSIDE) return {Kind::Outside, 0};
  return {Kind::Folder, v};
}

void HandleCache::bind(const FileHandle& h, FolderId id) {
  if (stride_ == 0 && h.size > 0) {
    type_ = h.type;
    stride_ = h.size;
  }
  if (!regular(h) || (id & OUTSIDE)) {
    odd_[odd_key(h)] = id;
    return;
  }
  size_t i = locate(h);
  if (i != NOT_FOUND) {
    uint32_t v = slots_[i];
    if (v == id) return;
    // The handle leaves whatever it named; its slot now names `id`.
    if (v & OUTSIDE) {
      outside_ok_[v & ~OUTSIDE] = false;
      --outside_live_;
    } else {
      bound_[v] = false;
    }
    slots_[i] = id;
  }
  if (bound_.size() <= id) {
    bound_.resize(size_t(id) + 1, false);
    arena_.resize(bound_.size() * stride_);
  }
  // A slot left for the folder's previous handle compares against these
  // new bytes from now on, so it can only ever answer for `h`.
  std::memcpy(arena_.data() + size_t(id) * stride_, h.bytes, stride_);
  bound_[id] = true;
  if (i == NOT_FOUND) {
    place(h, id);
    grow_if_full();
  }
}

void HandleCache::bind_outside(const FileHandle& h) {
  if (stride_ == 0 && h.size > 0) {
    type_ = h.type;
    stride_ = h.size;
  }
  if (!regular(h)) {
    odd_.try_emplace(odd_key(h), EMPTY);
    return;
  }
  if (locate(h) != NOT_FOUND) return;
  if (outside_live_ >= OUTSIDE_HANDLES_MAX) {
    outside_.clear();
    outside_ok_.clear();
    outside_live_ = 0;
    rebuild();
  }
  auto index = uint32_t(outside_ok_.size());
  outside_.insert(outside_.end(), h.bytes, h.bytes + stride_);
  outside_ok_.push_back(true);
  ++outside_live_;
  place(h, OUTSIDE | index);
  grow_if_full();
}

void HandleCache::grow_if_full() {
  if (double(used_) > LOAD_MAX * double(slots_.size())) rebuild();
}

void HandleCache::rebuild() {
  // Outside handles are packed anew, without those that left.
  std::vector<uint8_t> outside;
  std::vector<bool> outside_ok;
  for (size_t i = 0; i < outside_ok_.size(); ++i)
    if (outside_ok_[i]) {
      const uint8_t* b = outside_bytes(uint32_t(i));
      outside.insert(outside.end(), b, b + stride_);
      outside_ok.push_back(true);
    }
  outside_ = std::move(outside);
  outside_ok_ = std::move(outside_ok);
  outside_live_ = outside_ok_.size();

  size_t live = outside_live_;
  for (bool b : bound_) live += b;
  size_t want = std::max(SLOTS_MIN, size_t(double(live) * SLOTS_PER_ENTRY) + 1);
  slots_.assign(want, EMPTY);
  used_ = 0;
  FileHandle h;
  h.type = type_;
  h.size = stride_;
  for (size_t id = 0; id < bound_.size(); ++id) {
    if (!bound_[id]) continue;
    std::memcpy(h.bytes, folder_bytes(FolderId(id)), stride_);
    place(h, uint32_t(id));
  }
  for (size_t i = 0; i < outside_ok_.size(); ++i) {
    std::memcpy(h.bytes, outside_bytes(uint32_t(i)), stride_);
    place(h, OUTSIDE | uint32_t(i));
  }
}

void HandleCache::remap(std::span<const uint32_t> remap) {
  size_t count = 0;
  for (uint32_t to : remap)
    if (to != REMAP_REMOVED) count = std::max(count, size_t(to) + 1);
  std::vector<uint8_t> arena(count * stride_);
  std::vector<bool> bound(count, false);
  for (size_t old = 0; old < bound_.size() && old < remap.size(); ++old) {
    uint32_t to = remap[old];
    if (!bound_[old] || to == REMAP_REMOVED || to >= count) continue;
    std::memcpy(arena.data() + size_t(to) * stride_, folder_bytes(FolderId(old)), stride_);
    bound[to] = true;
  }
  arena_ = std::move(arena);
  bound_ = std::move(bound);
  for (auto it = odd_.begin(); it != odd_.end();) {
    uint32_t v = it->second;
    if (v == EMPTY) {
      ++it;
    } else if (v < remap.size() && remap[v] != REMAP_REMOVED) {
      it->second = remap[v];
      ++it;
    } else {
      it = odd_.erase(it);
    }
  }
  rebuild();
}

void HandleCache::shrink() {
  arena_.shrink_to_fit();
  bound_.shrink_to_fit();
  outside_.shrink_to_fit();
  outside_ok_.shrink_to_fit();
}

size_t HandleCache::folder_count() const {
  size_t n = 0;
  for (bool b : bound_) n += b;
  for (auto& [key, v] : odd_) n += v != EMPTY;
  return n;
}

size_t HandleCache::memory_bytes() const {
  size_t odd = 0;
  // A node of the side map: its key, its value and two links.
  for (auto& [key, v] : odd_)
    odd += key.capacity() + sizeof(std::string) + sizeof(v) + 2 * sizeof(void*);
  return slots_.capacity() * sizeof(uint32_t) + arena_.capacity() + bound_.capacity() / 8 +
         outside_.capacity() + outside_ok_.capacity() / 8 + odd;
}

}  // namespace tallmap
