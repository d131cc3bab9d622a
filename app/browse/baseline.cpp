// Carrying the baseline: a walk over the new tree in id order (parents
// come first), matching each folder to the old tree through its parent's
// match. Only the old folders whose children are asked for get a name
// table, so a relist that added a handful of folders costs a handful of
// lookups, not a table of the whole tree.
#include "app/browse/baseline.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tallmap {

Baseline take_baseline(const Tree& tree, std::chrono::system_clock::time_point at) {
  Baseline b{.totals = tree.index().totals, .taken = at};
  for (FolderId id = 0; id < tree.folder_count(); id++)
    if (tree.folder(id).flags & GONE) b.totals[id] = 0;
  return b;
}

namespace {

// The living children of old folders by name, built per parent on demand.
class OldNames {
 public:
  explicit OldNames(const Tree& tree) : tree_(tree) {}

  // The living child of `parent` named `name`, or NO_PARENT.
  FolderId find(FolderId parent, std::string_view name) {
    auto [it, fresh] = by_parent_.try_emplace(parent);
    auto& list = it->second;
    if (fresh) {
      const TreeIndex& ix = tree_.index();
      for (uint32_t k = ix.child_offsets[parent]; k < ix.child_offsets[parent + 1]; k++) {
        FolderId c = ix.children[k];
        list.emplace_back(tree_.name_bytes(tree_.folder(c).name), c);
      }
      std::sort(list.begin(), list.end());
    }
    auto at =
        std::lower_bound(list.begin(), list.end(), std::pair<std::string_view, FolderId>{name, 0});
    return at != list.end() && at->first == name ? at->second : NO_PARENT;
  }

 private:
  const Tree& tree_;  // the old tree
  // Per old parent: its living children's (name, id), sorted.
  std::unordered_map<FolderId, std::vector<std::pair<std::string_view, FolderId>>> by_parent_;
};

}  // namespace

void carry_baseline(Baseline& b, const Tree& old_tree, const Tree& new_tree) {
  const uint32_t n = new_tree.folder_count();
  const bool same = old_tree.stamp() == new_tree.stamp();
  const size_t kept = same ? std::min<size_t>({old_tree.folder_count(), b.totals.size(), n}) : 0;
  std::vector<uint64_t> old_totals = b.totals;
  auto old_entry = [&](FolderId o) { return o < old_totals.size() ? old_totals[o] : 0; };
  b.totals.resize(n, 0);
  // match[id]: the old folder the new folder `id` is, or NO_PARENT.
  std::vector<FolderId> match(n, NO_PARENT);
  OldNames names(old_tree);
  for (FolderId id = 0; id < n; id++) {
    const Folder& f = new_tree.folder(id);
    if (id < kept) {
      match[id] = id;
      continue;
    }
    b.totals[id] = 0;
    if (f.flags & GONE) continue;
    FolderId m = NO_PARENT;
    if (id == 0) {
      m = old_tree.folder_count() > 0 ? 0 : NO_PARENT;
    } else if (f.parent < n && match[f.parent] != NO_PARENT) {
      m = names.find(match[f.parent], new_tree.name_bytes(f.name));
    }
    match[id] = m;
    if (m != NO_PARENT) b.totals[id] = old_entry(m);
  }
}

int64_t change_since(const Baseline& b, FolderId id, uint64_t total) {
  uint64_t base = id < b.totals.size() ? b.totals[id] : 0;
  return int64_t(total - base);
}

}  // namespace tallmap
