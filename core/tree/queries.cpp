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

std::optional<FolderId> find(const Tree& tree, std::string_view p) {
  std::vector<std::string_view> rest = split_nonempty(p, '/');
  if (!p.empty() && p[0] == '/') {
    std::string_view root = tree.name_bytes(tree.folder(0).name);
    std::vector<std::string_view> prefix = split_nonempty(root, '/');
    if (root.empty() || root[0] != '/' || prefix.size() > rest.size()) return std::nullopt;
    for (size_t i = 0; i < prefix.size(); i++)
      if (prefix[i] != rest[i]) return std::nullopt;
    rest.erase(rest.begin(), rest.begin() + prefix.size());
  }
  FolderId at = 0;
  for (std::string_view c : rest) {
    if (c == ".") continue;
    if (c == "..") return std::nullopt;
    std::optional<FolderId> next;
    for (FolderId kid : children(tree, at)) {
      if (name(tree, kid) == c) {
        next = kid;
        break;
      }
    }
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

std::vector<PathSize> largest_files(const Tree& tree, size_t n) {
  if (n == 0) return {};
  std::vector<FileAt> files;
  files.reserve(tree.largest_files().size());
  for (const LargeFile& lf : tree.largest_files())
    files.push_back(FileAt{.size = lf.size, .folder = lf.folder, .name = lf.name});
  std::span<const Folder> folders = tree.folders();
  return largest_paths(
      std::span<const FileAt>(files), folders, tree.name_bytes(folders[0].name),
      [&](FolderId f) { return tree.name_bytes(folders[f].name); }, n);
}

}  // namespace tallmap
