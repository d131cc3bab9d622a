// Gone records are edited in place and dropped in one pass: marking is
// O(1) per folder and pruning one forward sweep (a child's id is always
// above its parent's), so a live scan pays for compaction only when dead
// records outnumber living ones.
#include "core/tree/editor.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace tallmap {

void TreeEditor::mark_gone(FolderId id) {
  Folder& f = tree_.folders_[id];
  f.own = 0;
  f.flags = GONE;
  f.errnum = 0;
  auto& reclaimable = tree_.reclaimable_;
  if (id < reclaimable.size()) reclaimable[id] = 0;
}

void TreeEditor::mark_children_gone(std::span<const FolderId> children) {
  for (FolderId c : children) mark_gone(c);
}

void TreeEditor::prune() {
  std::vector<Folder>& folders = tree_.folders_;
  std::vector<uint64_t>& reclaimable = tree_.reclaimable_;
  // Forward: a parent's id is below its child's, so it is settled first.
  for (size_t i = 1; i < folders.size(); i++) {
    Folder& f = folders[i];
    if (folders[f.parent].flags & GONE) {
      f.own = 0;
      f.flags = GONE;
      f.errnum = 0;
      if (i < reclaimable.size()) reclaimable[i] = 0;
    }
  }
  std::erase_if(tree_.links_, [&](const auto& kv) {
    return kv.second < folders.size() && (folders[kv.second].flags & GONE);
  });
  std::erase_if(tree_.largest_,
                [&](const LargeFile& lf) { return folders[lf.folder].flags & GONE; });
}

std::optional<FolderId> TreeEditor::append_folder(const Folder& f) {
  std::vector<Folder>& folders = tree_.folders_;
  if (folders.size() >= 0xFFFFFFFFull) return std::nullopt;
  folders.push_back(f);
  if (!tree_.reclaimable_.empty()) tree_.reclaimable_.push_back(0);
  return FolderId(folders.size() - 1);
}

LinkMap& TreeEditor::links() { return tree_.links_; }

void TreeEditor::reset_index() { tree_.reset_index(); }

void TreeEditor::set_listed(FolderId id, uint64_t own, uint64_t reclaimable) {
  Folder& f = tree_.folders_[id];
  f.own = own;
  f.flags = 0;
  f.errnum = 0;
  auto& r = tree_.reclaimable_;
  if (id < r.size()) r[id] = reclaimable;
}

void TreeEditor::set_denied(FolderId id, uint64_t own, uint64_t reclaimable, uint16_t errnum) {
  Folder& f = tree_.folders_[id];
  f.own = own;
  f.flags = DENIED;
  f.errnum = errnum;
  auto& r = tree_.reclaimable_;
  if (id < r.size()) r[id] = reclaimable;
}

void TreeEditor::forget_counted(std::span<const FolderId> ids_sorted) {
  auto listed = [&](FolderId id) {
    return std::binary_search(ids_sorted.begin(), ids_sorted.end(), id);
  };
  std::erase_if(tree_.links_, [&](const auto& kv) { return listed(kv.second); });
  std::erase_if(tree_.largest_, [&](const LargeFile& f) { return listed(f.folder); });
}

void TreeEditor::add_large(FolderId id, std::span<SizedName> files) {
  auto& large = tree_.largest_;
  for (SizedName& f : files) large.push_back({f.size, id, std::move(f.name)});
  if (large.size() <= LARGE_FILES_MAX) return;
  auto greater = [](const LargeFile& a, const LargeFile& b) { return large_file_less(b, a); };
  std::nth_element(large.begin(), large.begin() + LARGE_FILES_MAX, large.end(), greater);
  large.resize(LARGE_FILES_MAX);
}

uint64_t TreeEditor::gone_count() const {
  auto folders = tree_.folders();
  return uint64_t(std::count_if(folders.begin(), folders.end(),
                                [](const Folder& f) { return f.flags & GONE; }));
}

Compacted TreeEditor::compact(Tree&& tree) {
  TreeParts parts = std::move(tree).take_parts();
  const std::vector<Folder>& old = parts.folders;
  const std::vector<uint64_t>& old_reclaimable = parts.reclaimable;
  const NameStore& old_names = *parts.names;
  Compacted out;
  out.remap.assign(old.size(), REMAP_REMOVED);
  std::vector<Folder> folders;
  std::vector<uint64_t> reclaimable;
  auto names = std::make_shared<NameStore>();
  // Entry 0 is the root path, as in every store.
  names->append(old_names.get(0));
  std::unordered_map<std::string_view, NameId>
      ids;  // views into the old store, which outlives this
  for (size_t i = 0; i < old.size(); ++i) {
    Folder f = old[i];
    if (f.flags & GONE) continue;
    out.remap[i] = FolderId(folders.size());
    if (i != 0) {
      f.parent = out.remap[f.parent];
      std::string_view bytes = old_names.get(f.name);
      auto [it, fresh] = ids.try_emplace(bytes, 0);
      // The old store held fewer names than 2^32, so the new one, holding
      // a subset of them, cannot fill: the append always gives an id.
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
      if (fresh) it->second = *names->append(bytes);
      f.name = it->second;
    }
    folders.push_back(f);
    if (!old_reclaimable.empty())
      reclaimable.push_back(i < old_reclaimable.size() ? old_reclaimable[i] : 0);
  }
  std::vector<LargeFile> large = std::move(parts.largest_files);
  std::erase_if(large, [&](const LargeFile& f) { return out.remap[f.folder] == REMAP_REMOVED; });
  for (LargeFile& f : large) f.folder = out.remap[f.folder];
  LinkMap links = std::move(parts.links);
  for (auto it = links.begin(); it != links.end();) {
    // A link still unclaimed keeps its placeholder.
    if (it->second < out.remap.size()) {
      if (out.remap[it->second] == REMAP_REMOVED) {
        it = links.erase(it);
        continue;
      }
      it->second = out.remap[it->second];
    }
    ++it;
  }
  out.tree = Tree::from_parts(std::move(folders), std::move(large), std::move(reclaimable),
                              std::move(names), std::move(links), next_stamp(), parts.stopped,
                              std::move(parts.root));
  return out;
}

}  // namespace tallmap
