// The filesystem mark: reading its records, mapping their handles to
// folders, and looking unknown handles up by walking up their parents.
#include "core/live/mark.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "core/tree/queries.h"

namespace tallmap {
namespace {

// A walk up that has not reached the top of the filesystem after this
// many parents gives up, and the handle counts as outside.
constexpr int WALK_UP_MAX = 4096;

std::string handle_key(const FileHandle& h) {
  std::string key(reinterpret_cast<const char*>(&h.type), sizeof h.type);
  key.append(h.view());
  return key;
}

FileHandle handle_from_key(std::string_view key) {
  FileHandle h;
  std::memcpy(&h.type, key.data(), sizeof h.type);
  h.size = uint32_t(key.size() - sizeof h.type);
  std::memcpy(h.bytes, key.data() + sizeof h.type, h.size);
  return h;
}

bool living(const Tree& tree, FolderId id) {
  return id < tree.folder_count() && !(tree.folder(id).flags & GONE);
}

// The living child of `parent` whose inode number has these low 32 bits.
// Only folders the cache missed come here; the tree's index of children,
// built once per tree, keeps a burst of them from reading every record
// each time.
std::optional<FolderId> child_by_ino(const Tree& tree, FolderId parent, uint32_t ino) {
  for (FolderId id : children(tree, parent))
    if (tree.folder(id).ino == ino) return id;
  return std::nullopt;
}

// Whether a record is about the folder it names rather than an entry in it.
bool about_itself(const FanRecord& r) {
  return (r.mask & FAN_BIT_ONDIR) && (r.name.empty() || r.name == ".");
}

}  // namespace

// Hands each folder's handle from its open to its id. Tokens index a small
// table of handles in flight, one per worker at most.
class FsMark::Hook final : public FolderOpenHook {
 public:
  explicit Hook(FsMark& mark) : mark_(mark) {}
  int opened(int fd, bool) override {
    FileHandle h;
    if (mark_.sys_->handle_of(fd, h) != 0) return -1;
    std::lock_guard lock(mark_.mu_);
    if (!free_.empty()) {
      int token = free_.back();
      free_.pop_back();
      flight_[size_t(token)] = h;
      return token;
    }
    flight_.push_back(h);
    return int(flight_.size() - 1);
  }
  void recorded(int token, FolderId id) override {
    std::lock_guard lock(mark_.mu_);
    mark_.cache_.bind(flight_[size_t(token)], id);
    free_.push_back(token);
  }

 private:
  FsMark& mark_;                    // whose cache and lock
  std::vector<FileHandle> flight_;  // by token: handles between open and id (under mu_)
  std::vector<int> free_;           // tokens free for reuse (under mu_)
};

FsMark::FsMark(std::shared_ptr<FanotifySystem> sys, Fd group, std::string root, dev_t device)
    : sys_(std::move(sys)),
      group_(std::move(group)),
      root_(std::move(root)),
      device_(device),
      hook_(std::make_unique<Hook>(*this)) {}

FsMark::~FsMark() = default;

std::unique_ptr<FsMark> FsMark::open(std::string_view root, std::shared_ptr<FanotifySystem> sys,
                                     int& error) {
  std::string path(root);
  Fd group(sys->init(FAN_GROUP_FLAGS, FAN_EVENT_FILE_FLAGS));
  if (!group) {
    error = errno;
    return nullptr;
  }
  Fd dir(sys->open_folder(path.c_str()));
  struct stat st{};
  FileHandle h;
  if (!dir || sys->stat_of(dir.get(), st) != 0 || sys->handle_of(dir.get(), h) != 0 ||
      sys->mark(group.get(), FAN_MARK_FLAGS, FAN_CHANGE_MASK, dir.get(), nullptr) != 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::unique_ptr<FsMark>(new FsMark(std::move(sys), std::move(group), path, st.st_dev));
}

FolderOpenHook& FsMark::hook() { return *hook_; }

void FsMark::read_changes(bool& overflowed,
                          const std::function<void(const FileHandle&, bool itself)>& fn) {
  alignas(8) uint8_t buf[FAN_READ_BYTES];
  for (;;) {
    ssize_t n = sys_->read(group_.get(), buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more is pending
    ++stats_.reads;
    for_each_fan_record(std::span<const uint8_t>(buf, size_t(n)), [&](const FanRecord& r) {
      ++stats_.records;
      if (r.mask & FAN_BIT_OVERFLOW) {
        overflowed = true;
        return;
      }
      FileHandle h;
      if (r.handle && read_handle(r.handle, r.handle_room, h)) fn(h, about_itself(r));
    });
  }
}

void FsMark::collect() {
  read_changes(pending_overflow_, [&](const FileHandle& h, bool itself) {
    std::string key = handle_key(h);
    if (pending_.size() >= MARK_PENDING_MAX && !pending_.count(key)) {
      pending_overflow_ = true;
      return;
    }
    pending_[key] |= itself;
  });
}

bool FsMark::drain(const Tree& tree, std::unordered_set<FolderId>& dirty) {
  Fd mount;  // the root, opened only when a handle must be looked up
  unbound_.clear();
  bool overflowed = pending_overflow_;
  pending_overflow_ = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, itself] : pending_) take(tree, handle_from_key(key), itself, dirty, mount);
  }
  pending_.clear();
  read_changes(overflowed, [&](const FileHandle& h, bool itself) {
    std::lock_guard lock(mu_);
    take(tree, h, itself, dirty, mount);
  });
  return overflowed;
}

void FsMark::take(const Tree& tree, const FileHandle& h, bool itself,
                  std::unordered_set<FolderId>& dirty, Fd& mount) {
  HandleCache::Hit hit = cache_.find(h);
  if (hit.kind == HandleCache::Kind::Outside) {
    ++stats_.outside;
    return;
  }
  FolderId id = hit.id;
  if (hit.kind == HandleCache::Kind::Unknown) {
    std::string key = handle_key(h);
    if (auto it = unbound_.find(key); it != unbound_.end()) {
      dirty.insert(it->second);
      return;
    }
    ++stats_.resolved;
    Resolved r = resolve(tree, h, mount);
    if (r.outside) {
      cache_.bind_outside(h);
      ++stats_.outside;
      return;
    }
    if (!r.exact) {
      // A folder below `r.id` that the tree does not hold yet: listing
      // `r.id` again scans it, and binds its handle on the way.
      dirty.insert(r.id);
      unbound_.emplace(std::move(key), r.id);
      return;
    }
    cache_.bind(h, r.id);
    id = r.id;
  }
  // A removed folder's handle, or one of a folder moved out of the tree:
  // what changed there is no longer counted.
  if (!living(tree, id)) {
    ++stats_.outside;
    return;
  }
  dirty.insert(id);
  // The folder itself went away, moved or changed its mode: its parent's
  // listing says which.
  if (itself) dirty.insert(id == 0 ? 0 : tree.folder(id).parent);
}

FsMark::Resolved FsMark::resolve(const Tree& tree, const FileHandle& h, Fd& mount) {
  const Resolved outside;
  if (!mount) mount = Fd(sys_->open_folder(root_.c_str()));
  if (!mount) return outside;  // the root is gone: its relist says so
  Fd at(sys_->open_handle(mount.get(), h));
  struct stat st{};
  if (!at || sys_->stat_of(at.get(), st) != 0 || st.st_dev != device_) return outside;
  // Inode numbers from the folder itself up, below the folder of the tree
  // that is found; the tree keeps their low 32 bits.
  std::vector<uint32_t> chain{uint32_t(st.st_ino)};
  for (int depth = 0; depth < WALK_UP_MAX; ++depth) {
    Fd up(sys_->open_parent(at.get()));
    struct stat ps{};
    FileHandle ph;
    if (!up || sys_->stat_of(up.get(), ps) != 0 || ps.st_dev != device_) return outside;
    if (ps.st_ino == st.st_ino) return outside;  // the top of the filesystem
    if (sys_->handle_of(up.get(), ph) != 0) return outside;
    HandleCache::Hit hit = cache_.find(ph);
    if (hit.kind == HandleCache::Kind::Outside) return outside;
    if (hit.kind == HandleCache::Kind::Folder && living(tree, hit.id)) {
      // Down again by inode number as far as the tree knows the way.
      FolderId id = hit.id;
      size_t left = chain.size();
      while (left > 0) {
        std::optional<FolderId> child = child_by_ino(tree, id, chain[left - 1]);
        if (!child) break;
        id = *child;
        --left;
      }
      return {.outside = false, .exact = left == 0, .id = id};
    }
    chain.push_back(uint32_t(ps.st_ino));
    at = std::move(up);
    st = ps;
  }
  return outside;
}

void FsMark::apply_remap(std::span<const uint32_t> remap) {
  std::lock_guard lock(mu_);
  cache_.remap(remap);
}

void FsMark::settle() {
  std::lock_guard lock(mu_);
  cache_.shrink();
}

size_t FsMark::cache_bytes() const {
  std::lock_guard lock(mu_);
  return cache_.memory_bytes();
}

size_t FsMark::outside_handles() const {
  std::lock_guard lock(mu_);
  return cache_.outside_count();
}

size_t FsMark::cached_folders() const {
  std::lock_guard lock(mu_);
  return cache_.folder_count();
}

}  // namespace tallmap
