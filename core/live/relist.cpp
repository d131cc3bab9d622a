// The relist pass works on a copy of the tree, so that whoever holds the
// tree (a browser drawing it, a Python reader) never sees it change and
// the live scan can hand out the very tree it follows instead of a copy
// per event. The old tree's index (totals and child lists from before the
// pass) stays readable beside the copy: it tells which children a folder
// had and what each folder weighed, so that the changes are computed from
// the few folders the pass touched instead of from a second full index.
//
// Matching. A folder listed again keeps the records of the subfolders it
// still holds: a child is the same folder when the listing shows its name
// on the same side of a device boundary with the same inode number. A
// name with another inode is a folder replaced under the same name (a
// rename race, or rm and mkdir): the old record becomes gone and the new
// folder is walked as new, so nothing counted below the old one survives.
// A kept child that was unreadable is listed again, since it may be
// readable now. New subfolders are held open with their parent's listing
// until every dirty folder is listed, and then walked together by one
// engine walk whose records continue the tree's, so new ids follow the
// old ones and every living id stays valid.
//
// Compaction. Gone records stay in place (ids must not move under a
// reader's feet), so a tree that keeps changing collects them. When more
// than half the records are gone the pass drops them all at once: living
// records keep their order and get consecutive ids, names move to a fresh
// store, and the tree takes a new stamp so that references into the old
// ids are refused rather than misread; the pass returns the remap so that
// its owner can carry its own references across. The cost is one pass
// over the tree, paid only after as many records died as live.

#include "core/live/relist.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/probe/reach.h"
#include "core/scan/listing.h"
#include "core/scan/scan.h"
#include "core/sys/allocated.h"
#include "core/sys/dir.h"
#include "core/sys/fd.h"
#include "core/tree/editor.h"
#include "core/tree/queries.h"

namespace tallmap {
namespace {

// A listed folder whose new subfolders wait for the walk.
struct Queued {
  Fd fd;               // the folder, open
  FolderId id = 0;     // its record
  DirListing listing;  // only its new subfolders are left in it
};

class Pass {
 public:
  Pass(const std::shared_ptr<Tree>& old, std::shared_ptr<Tree>& working, const RelistContext& ctx)
      : tree_(working), old_(old), ctx_(ctx), ix_(old->index()), old_count_(old->folder_count()) {}

  RelistResult run(const RelistWork& work);

 private:
  // Every change to the records goes through this: an editor of the tree
  // as it is now, made afresh each time because the walk of new folders
  // replaces the tree.
  TreeEditor edit() { return TreeEditor(*tree_); }
  bool gone_or_below_gone(FolderId id) const;
  std::vector<FolderId> living_children(FolderId id) const;
  void gone(FolderId id);
  Result<Fd> open_folder(FolderId id, int root_fd);
  void keep_open(FolderId id, const Fd& fd);
  void relist(FolderId id, int root_fd);
  void unopenable(FolderId id, int root_fd, int errnum);
  void match(FolderId id, Fd fd, DirListing& listing);
  Result<void> walk_new(uint64_t root_device);
  std::vector<Change> changes() const;
  bool links_doubtful() const;

  std::shared_ptr<Tree>& tree_;   // the copy being changed, replaced when the walk continues it
  std::shared_ptr<Tree> old_;     // the tree before the pass, unchanged; keeps its index alive
  const RelistContext& ctx_;      // pool, stop check, plan, hook
  const TreeIndex& ix_;           // totals and children from before the pass
  const uint32_t old_count_;      // records before the pass; new ids start here
  std::mutex links_mu_;           // guards the tree's links while folders are listed
  std::set<FolderId> todo_;       // folders still to list, lowest id first
  std::vector<FolderId> marked_;  // folders this pass made gone explicitly
  std::vector<std::pair<FolderId, uint64_t>> listed_;  // relisted living folders and their old own
  std::vector<Queued> queued_;                         // folders with new subfolders
  // Folders this pass listed that have children, still open, so that a
  // child listed next is opened from its parent instead of from the root
  // along every name: a pass over every folder would otherwise pay the
  // depth of the tree in opens per folder. At most KEEP_OPEN, oldest out.
  std::unordered_map<FolderId, Fd> open_;
  std::deque<FolderId> open_order_;  // ids of `open_`, oldest first
  static constexpr size_t KEEP_OPEN = 256;
};

bool Pass::gone_or_below_gone(FolderId id) const {
  const Tree& t = *tree_;
  for (FolderId f = id;; f = t.folder(f).parent) {
    if (t.folder(f).flags & GONE) return true;
    if (f == 0) return false;
  }
}

std::vector<FolderId> Pass::living_children(FolderId id) const {
  std::vector<FolderId> out;
  if (id >= old_count_) return out;
  for (uint32_t i = ix_.child_offsets[id]; i < ix_.child_offsets[id + 1]; ++i) {
    FolderId c = ix_.children[i];
    if (!(tree_->folder(c).flags & GONE)) out.push_back(c);
  }
  return out;
}

void Pass::gone(FolderId id) {
  if (tree_->folder(id).flags & GONE) return;
  edit().mark_gone(id);
  marked_.push_back(id);
}

RelistResult Pass::run(const RelistWork& work) {
  for (FolderId id : work.folders)
    if (id < old_count_ && !(tree_->folder(id).flags & OTHER_DEVICE)) todo_.insert(id);
  std::vector<FolderId> rescan_roots;
  for (const std::string& p : work.subtrees) {
    // In the tree before the pass: the pass changes the records it works on.
    std::optional<FolderId> at = find_below(*old_, 0, p);
    if (!at) return RelistScanAll{};
    if (tree_->folder(*at).flags & OTHER_DEVICE) continue;
    todo_.insert(*at);
    rescan_roots.push_back(*at);
  }
  raise_open_file_limit();
  Result<Fd> root = open_root(tree_->name_bytes(0));
  if (!root.ok()) return root.error();
  struct stat st{};
  if (retry_eintr([&] { return fstat(root->get(), &st); }) != 0) return Error::from_errno(errno);

  for (FolderId r : rescan_roots)
    for (FolderId c : living_children(r)) gone(c);
  edit().prune();
  std::vector<FolderId> sorted(todo_.begin(), todo_.end());
  edit().forget_counted(sorted);
  while (!todo_.empty()) {
    FolderId id = *todo_.begin();
    todo_.erase(todo_.begin());
    if (!gone_or_below_gone(id)) relist(id, root->get());
  }
  edit().prune();
  if (!queued_.empty()) {
    Result<void> walked = walk_new(uint64_t(st.st_dev));
    if (!walked.ok()) return walked.error();
  }
  RelistUpdated out;
  out.first_added = old_count_;
  out.changes = changes();
  out.links_doubtful = links_doubtful();
  edit().reset_index();
  if (should_compact(edit().gone_count(), tree_->folder_count())) {
    Compacted c = TreeEditor::compact(std::move(*tree_));
    tree_ = std::move(c.tree);
    out.remap = std::move(c.remap);
  }
  return out;
}

void Pass::unopenable(FolderId id, int root_fd, int errnum) {
  uint64_t own = 0;
  if (id != 0) {
    Result<Fd> parent = open_from_root(*tree_, root_fd, tree_->folder(id).parent);
    struct stat st{};
    std::string name(tree_->name_bytes(tree_->folder(id).name));
    if (parent.ok() && stat_entry(parent->get(), name.c_str(), st) == 0) own = allocated_bytes(st);
  }
  for (FolderId c : living_children(id)) gone(c);
  edit().set_denied(id, own, ctx_.reclaimable ? own : 0, uint16_t(errnum));
}

Result<Fd> Pass::open_folder(FolderId id, int root_fd) {
  if (id != 0) {
    auto parent = open_.find(tree_->folder(id).parent);
    if (parent != open_.end()) {
      std::string name(tree_->name_bytes(tree_->folder(id).name));
      name.push_back('\0');
      return open_child(parent->second.get(), name);
    }
  }
  return open_from_root(*tree_, root_fd, id);
}

void Pass::keep_open(FolderId id, const Fd& fd) {
  if (id >= old_count_ || ix_.child_offsets[id] == ix_.child_offsets[id + 1]) return;
  Fd copy(retry_eintr([&] { return fcntl(fd.get(), F_DUPFD_CLOEXEC, 0); }));
  if (!copy) return;
  if (open_order_.size() >= KEEP_OPEN) {
    open_.erase(open_order_.front());
    open_order_.pop_front();
  }
  open_[id] = std::move(copy);
  open_order_.push_back(id);
}

void Pass::relist(FolderId id, int root_fd) {
  uint64_t old_own = tree_->folder(id).own;
  Result<Fd> opened = open_folder(id, root_fd);
  if (!opened.ok()) {
    int e = opened.error().code;
    // The root was open a moment ago; it is never gone, only unreadable.
    if ((e == ENOENT || e == ENOTDIR) && id != 0) {
      gone(id);
      return;
    }
    unopenable(id, root_fd, e);
    listed_.emplace_back(id, old_own);
    return;
  }
  Fd fd = std::move(*opened);
  int token = ctx_.on_open ? ctx_.on_open->opened(fd.get(), id == 0) : -1;
  listed_.emplace_back(id, old_own);
  struct stat st{};
  if (retry_eintr([&] { return fstat(fd.get(), &st); }) != 0) {
    unopenable(id, root_fd, errno);
    return;
  }
  if (token >= 0) ctx_.on_open->recorded(token, id);
  uint64_t start = allocated_bytes(st);
  // A threshold of zero admits every file that takes any bytes. The pass
  // keeps no heap of its own whose smallest entry could set a threshold:
  // the folder's old large files were forgotten above, so each of its
  // files must be offered again, and add_large keeps the greatest
  // LARGE_FILES_MAX. That costs a name per file of this one folder only.
  static const LargeThreshold every_file;
  ListingShared shared{&edit().links(), &links_mu_, &every_file, uint64_t(st.st_dev)};
  DirListing listing = list_folder(fd.get(), shared, start, ctx_.reclaimable ? start : 0);
  claim_links(edit().links(), links_mu_, id, listing.claimed_links);
  edit().add_large(id, listing.candidates);
  if (listing.failed()) {
    for (FolderId c : living_children(id)) gone(c);
    edit().set_denied(id, listing.own, listing.reclaimable, listing.errnum);
    return;
  }
  edit().set_listed(id, listing.own, listing.reclaimable);
  keep_open(id, fd);
  match(id, std::move(fd), listing);
}

// Keeps each child still listed under its name, on the same side of a
// device boundary and with the same inode; everything else is gone or new.
void Pass::match(FolderId id, Fd fd, DirListing& listing) {
  std::unordered_map<std::string_view, FolderId> by_name;
  for (FolderId c : living_children(id))
    by_name.emplace(tree_->name_bytes(tree_->folder(c).name), c);
  std::unordered_set<FolderId> kept;
  auto sift = [&](std::vector<Subdir>& subdirs, bool other) {
    std::vector<Subdir> fresh;
    for (const Subdir& d : subdirs) {
      auto it = by_name.find(listing.name_bytes(d));
      if (it != by_name.end()) {
        const Folder& c = tree_->folder(it->second);
        if (bool(c.flags & OTHER_DEVICE) == other && c.ino == d.ino) {
          kept.insert(it->second);
          // A folder that could not be read may be readable now; what a
          // partial listing of it counted is counted afresh.
          if ((c.flags & DENIED) && todo_.insert(it->second).second) {
            FolderId again[] = {it->second};
            edit().forget_counted(again);
          }
          continue;
        }
      }
      fresh.push_back(d);
    }
    subdirs = std::move(fresh);
  };
  sift(listing.subdirs, false);
  sift(listing.other_subdirs, true);
  for (auto [name, c] : by_name)
    if (!kept.count(c)) gone(c);
  if (listing.subdirs.empty() && listing.other_subdirs.empty()) return;
  listing.candidates.clear();
  listing.candidate_keys.clear();
  listing.claimed_links.clear();
  queued_.push_back({std::move(fd), id, std::move(listing)});
}

Result<void> Pass::walk_new(uint64_t root_device) {
  // The working tree is this pass's alone: its parts move into the walk,
  // whose records continue them, and the walk's tree replaces it.
  TreeParts parts = std::move(*tree_).take_parts();
  ScanBase base{.names = std::move(parts.names),
                .stamp = parts.stamp,
                .folders = std::move(parts.folders),
                .reclaimable = std::move(parts.reclaimable),
                .large = std::move(parts.largest_files),
                .root = std::move(parts.root)};
  auto records = continue_records(std::move(base), ctx_.reclaimable);
  ScanState state(records, ctx_.pool, root_device, ctx_.stop, ctx_.plan, std::move(parts.links));
  state.on_open = ctx_.on_open;
  {
    Walk walk(state);
    walk.run([&] {
      for (Queued& q : queued_) queue_subfolders(state, std::move(q.fd), q.id, q.listing);
    });
  }
  queued_.clear();
  Result<std::shared_ptr<Tree>> done = finish(state);
  if (!done.ok()) return done.error();
  tree_ = std::move(*done);
  return {};
}

std::vector<Change> Pass::changes() const {
  const Tree& t = *tree_;
  const uint32_t count = t.folder_count();
  // Totals of the new records, each folder before its parent.
  std::vector<uint64_t> fresh(count - old_count_, 0);
  for (uint32_t i = count; i-- > old_count_;) {
    fresh[i - old_count_] += t.folder(i).own;
    FolderId p = t.folder(i).parent;
    if (p >= old_count_) fresh[p - old_count_] += fresh[i - old_count_];
  }
  std::unordered_map<FolderId, int64_t> moved;
  auto bump = [&](FolderId from, int64_t delta) {
    if (delta == 0) return;
    for (FolderId f = from;; f = t.folder(f).parent) {
      moved[f] += delta;
      if (f == 0) return;
    }
  };
  std::vector<Change> out;
  for (auto [id, old_own] : listed_)
    if (!(t.folder(id).flags & GONE)) bump(id, int64_t(t.folder(id).own) - int64_t(old_own));
  for (FolderId g : marked_) {
    if (g == 0 || (t.folder(t.folder(g).parent).flags & GONE)) continue;
    out.push_back({t.path_bytes(g), -int64_t(ix_.totals[g])});
    bump(t.folder(g).parent, -int64_t(ix_.totals[g]));
  }
  for (uint32_t i = old_count_; i < count; ++i) {
    FolderId p = t.folder(i).parent;
    if (p >= old_count_) continue;
    out.push_back({t.path_bytes(i), int64_t(fresh[i - old_count_])});
    bump(p, int64_t(fresh[i - old_count_]));
  }
  for (auto [id, delta] : moved)
    if (delta != 0 && id < old_count_ && !(t.folder(id).flags & GONE))
      out.push_back({t.path_bytes(id), delta});
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& a, const Change& b) { return a.path < b.path; });
  // A folder replaced by another of the same name is both removed and
  // new: one entry with the sum says by how much the path's total moved.
  std::vector<Change> merged;
  for (Change& c : out) {
    if (!merged.empty() && merged.back().path == c.path)
      merged.back().bytes += c.bytes;
    else
      merged.push_back(std::move(c));
  }
  std::erase_if(merged, [](const Change& c) { return c.bytes == 0; });
  return merged;
}

// Compares the counted links before and after the pass, both ways. A
// linked file whose counting folder was listed again keeps its entry when
// some listing of the pass met it again, so only files that appeared in or
// vanished from the map are in doubt; one whose count merely moved to
// another folder is not.
bool Pass::links_doubtful() const {
  const LinkMap& before = old_->links();
  const LinkMap& after = tree_->links();
  for (const auto& [key, folder] : after)
    if (!before.count(key)) return true;
  for (const auto& [key, folder] : before)
    if (!after.count(key)) return true;
  return false;
}

}  // namespace

RelistWork recount_work(const Tree& tree) {
  RelistWork work;
  for (FolderId id = 0; id < tree.folder_count(); ++id)
    if (!(tree.folder(id).flags & (GONE | OTHER_DEVICE))) work.folders.push_back(id);
  return work;
}

bool should_compact(uint64_t gone, uint64_t folder_count) { return 2 * gone > folder_count; }

RelistResult relist_pass(std::shared_ptr<Tree>& tree, const RelistWork& work,
                         const RelistContext& ctx) {
  if (work.folders.empty() && work.subtrees.empty()) return RelistNothing{};
  std::shared_ptr<Tree> working = tree->editable_copy();
  RelistResult result = Pass(tree, working, ctx).run(work);
  if (std::holds_alternative<RelistUpdated>(result)) tree = std::move(working);
  return result;
}

}  // namespace tallmap
