// Queries on a finished tree. Everything that depends on more than one
// record (totals, derived flags, child lists) comes from the tree's index,
// derived once on first use; the queries only look things up in it.
// Names to ids go down the child lists one name at a time under the one
// rule for duplicate names (see child_named); nothing here resolves a
// path on disk, so "." and ".." are only names, and never climbed.
#include "core/tree/queries.h"

#include <algorithm>
#include <cerrno>

#include "core/sys/text.h"

namespace tallmap {

Result<void> check_ref(const Tree& tree, FolderRef ref) {
  if (ref.stamp != 0 && ref.stamp != tree.stamp())
    return Error::program("folder id " + std::to_string(ref.id) + " is from another tree");
  if (ref.id >= tree.folder_count() || (tree.folder(ref.id).flags & GONE))
    return Error::program("no folder " + std::to_string(ref.id) + " in this tree");
  return {};
}

std::string_view name(const Tree& tree, FolderId id) {
  return tree.name_bytes(tree.folder(id).name);
}
std::string path(const Tree& tree, FolderId id) { return tree.path_bytes(id); }
uint64_t own(const Tree& tree, FolderId id) { return tree.folder(id).own; }
uint64_t size(const Tree& tree, FolderId id) { return tree.index().totals[id]; }
uint64_t root_total(const Tree& tree) {
  uint64_t sum = 0;
  for (const Folder& f : tree.folders()) sum += f.own;
  return sum;
}
uint64_t reclaimable(const Tree& tree, FolderId id) {
  const std::vector<uint64_t>& totals = tree.index().reclaimable_totals;
  return totals.empty() ? 0 : totals[id];
}
std::optional<std::string> error(const Tree& tree, FolderId id) {
  return error_text(tree.folder(id));
}
bool denied(const Tree& tree, FolderId id) { return tree.folder(id).flags & DENIED; }
bool partial(const Tree& tree, FolderId id) { return tree.index().derived_flags[id] & PARTIAL; }
bool other_device(const Tree& tree, FolderId id) { return tree.folder(id).flags & OTHER_DEVICE; }

std::span<const FolderId> children(const Tree& tree, FolderId id) {
  const TreeIndex& ix = tree.index();
  return std::span<const FolderId>(ix.children)
      .subspan(ix.child_offsets[id], ix.child_offsets[id + 1] - ix.child_offsets[id]);
}

std::vector<FolderId> children_by_size(const Tree& tree, FolderId id) {
  std::span<const FolderId> kids = children(tree, id);
  std::vector<FolderId> out(kids.begin(), kids.end());
  sort_by_size(out, tree.index().totals, [&](FolderId f) { return name(tree, f); });
  return out;
}

std::optional<FolderId> child_named(const Tree& tree, FolderId parent, std::string_view n) {
  std::span<const FolderId> kids = children(tree, parent);
  // Children are listed in id order: the last match is the higher id.
  for (size_t i = kids.size(); i-- > 0;)
    if (name(tree, kids[i]) == n) return kids[i];
  return std::nullopt;
}

NameWalk walk_below(const Tree& tree, FolderId from, std::string_view relative) {
  NameWalk walk{.folder = from};
  for (std::string_view c : split_nonempty(relative, '/')) {
    if (c == ".") continue;
    std::optional<FolderId> next = c == ".." ? std::nullopt : child_named(tree, walk.folder, c);
    if (!next) {
      walk.whole = false;
      break;
    }
    walk.folder = *next;
  }
  return walk;
}

std::optional<FolderId> find_below(const Tree& tree, FolderId from, std::string_view relative) {
  NameWalk walk = walk_below(tree, from, relative);
  if (!walk.whole) return std::nullopt;
  return walk.folder;
}

std::optional<FolderId> find(const Tree& tree, std::string_view p) {
  if (p.empty() || p[0] != '/') return find_below(tree, 0, p);
  std::string_view root = tree.name_bytes(tree.folder(0).name);
  if (root.empty() || root[0] != '/') return std::nullopt;
  // The root's names, one by one, then the rest below it.
  std::vector<std::string_view> prefix = split_nonempty(root, '/');
  std::string_view rest = p;
  for (std::string_view want : prefix) {
    size_t start = rest.find_first_not_of('/');
    if (start == rest.npos) return std::nullopt;
    rest.remove_prefix(start);
    std::string_view got = rest.substr(0, rest.find('/'));
    if (got != want) return std::nullopt;
    rest.remove_prefix(got.size());
  }
  return find_below(tree, 0, rest);
}

std::vector<SizedName> largest_files(const Tree& tree, size_t n) {
  if (n == 0) return {};
  // Views of the names, which stay where the tree keeps them.
  std::vector<FileAt> files;
  files.reserve(tree.largest_files().size());
  for (const LargeFile& lf : tree.largest_files()) files.push_back(file_at(lf));
  std::span<const Folder> folders = tree.folders();
  return largest_paths(
      std::span<const FileAt>(files), folders, tree.name_bytes(folders[0].name),
      [&](FolderId f) { return tree.name_bytes(folders[f].name); }, n);
}

}  // namespace tallmap
