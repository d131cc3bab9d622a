// Tree layer: queries on a finished tree. A reference is checked once with
// `check_ref`; every other query takes the checked id.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sys/result.h"
#include "core/sys/text.h"
#include "core/tree/tree.h"

namespace tallmap {

// Success when `ref` names a living folder of `tree`; otherwise a Program
// error "folder id {} is from another tree" or "no folder {} in this tree".
Result<void> check_ref(const Tree& tree, FolderRef ref);

std::string_view name(const Tree& tree, FolderId id);
std::string path(const Tree& tree, FolderId id);
uint64_t own(const Tree& tree, FolderId id);
uint64_t size(const Tree& tree, FolderId id);
uint64_t reclaimable(const Tree& tree, FolderId id);
std::optional<std::string> error(const Tree& tree, FolderId id);
bool denied(const Tree& tree, FolderId id);
bool partial(const Tree& tree, FolderId id);
bool other_device(const Tree& tree, FolderId id);
std::span<const FolderId> children(const Tree& tree, FolderId id);
std::vector<FolderId> children_by_size(const Tree& tree, FolderId id);
// The root's total (0 for an empty tree). Every folder's total is added to
// its parent's, so this is every record's own bytes summed: a tree that is
// only asked this, such as a progress snapshot, never derives its index.
uint64_t root_total(const Tree& tree);

// The one order of folders by size: total descending, equal totals by name
// bytes ascending (a name that is a prefix of another first). Shared by the
// queries and the reports, which read saved scans in place.
template <class NameOf>
void sort_by_size(std::vector<FolderId>& ids, std::span<const uint64_t> totals, NameOf&& name_of) {
  // Stable, so that even equal names (impossible on disk) keep id order.
  std::stable_sort(ids.begin(), ids.end(), [&](FolderId a, FolderId b) {
    if (totals[a] != totals[b]) return totals[a] > totals[b];
    return name_of(a) < name_of(b);
  });
}

// ---- Names to ids ----
//
// The one rule for two living children of one name: the one with the
// higher id wins. A tree holds two only after a rename race (a folder
// renamed away and another renamed into its name between two listings,
// the old record not yet marked gone); ids grow in the order records are
// written, so the higher id is the later listing, the one that saw the
// disk as it is now. Every lookup by name in the program goes through
// `child_named`.

// The living child of `parent` named `name` (the higher id of two).
std::optional<FolderId> child_named(const Tree& tree, FolderId parent, std::string_view name);

// How far a walk down by names got.
struct NameWalk {
  FolderId folder = 0;  // the deepest folder reached
  bool whole = true;    // every name was found
};

// Follows `relative` (names joined by '/') down from `from` along the
// living children. Empty names and "." stay where they are; ".." is never
// climbed (it is not a name a folder has), so the walk ends there, not
// whole, like a missing name.
NameWalk walk_below(const Tree& tree, FolderId from, std::string_view relative);
// The folder `relative` names below `from`; nothing unless every name was found.
std::optional<FolderId> find_below(const Tree& tree, FolderId from, std::string_view relative);

// The folder `path` names: a path starting with '/' must start with the
// root as typed (compared name by name) and continues below it; any other
// path is relative to the root. Names are compared, never resolved.
std::optional<FolderId> find(const Tree& tree, std::string_view path);

// Paths of largest files longer than this come back shortened to the root,
// a "..." component, and as many of the last names as fit with the file's
// own name. A crafted saved scan can hold a chain of thousands of long
// names; without a bound, listing its files would ask for gigabytes.
inline constexpr size_t LARGEST_PATH_MAX = 64 * 1024;

// At most n files, largest first, equal sizes by full path bytes, each
// named by its path (the root as typed, then the names down to the file),
// bounded by LARGEST_PATH_MAX.
std::vector<SizedName> largest_files(const Tree& tree, size_t n);

namespace largest_detail {

inline int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare orders as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Length of the file's full path, without building it.
template <class Records, class NameOf>
size_t full_length(const Records& folders, std::string_view root, NameOf& name_of,
                   const FileAt& f) {
  size_t len = root.size() + 1 + f.name.size();
  for (FolderId d = f.folder; d != 0; d = folders[d].parent) len += name_of(d).size() + 1;
  return len;
}

template <class Records, class NameOf>
std::string full_path(const Records& folders, std::string_view root, NameOf& name_of,
                      const FileAt& f) {
  std::string out = folder_path(folders, root, f.folder, name_of);
  append_component(out, f.name);
  return out;
}

// The order of two files' full paths, byte by byte, found without building
// them: below their folders' deepest common folder the paths differ first
// in the names that follow it (or the file names, for a file right there).
// Walking up by parent ids suffices because every parent id is smaller.
template <class Records, class NameOf>
int compare_paths(const Records& folders, std::string_view root, NameOf& name_of, const FileAt& a,
                  const FileAt& b) {
  FolderId x = a.folder, y = b.folder, below_x = NO_PARENT, below_y = NO_PARENT;
  while (x != y) {
    if (x > y) {
      below_x = x;
      x = folders[x].parent;
    } else {
      below_y = y;
      y = folders[y].parent;
    }
  }
  const bool more_a = below_x != NO_PARENT, more_b = below_y != NO_PARENT;
  std::string_view na = more_a ? name_of(below_x) : a.name;
  std::string_view nb = more_b ? name_of(below_y) : b.name;
  const size_t k = std::min(na.size(), nb.size());
  if (int c = compare_bytes(na.substr(0, k), nb.substr(0, k)); c != 0) return c;
  // One name is the other or starts it; what follows is '/', or the end
  // of a path that stops here.
  if (na.size() < nb.size()) return more_a ? compare_bytes("/", nb.substr(k, 1)) : -1;
  if (nb.size() < na.size()) return more_b ? compare_bytes(na.substr(k, 1), "/") : 1;
  if (more_a != more_b) return more_a ? 1 : -1;
  if (!more_a) return 0;
  // Two folders of one name in one folder: never on disk, so only a
  // crafted tree pays for whole paths here.
  return compare_bytes(full_path(folders, root, name_of, a), full_path(folders, root, name_of, b));
}

// The file's path, shortened as LARGEST_PATH_MAX says when it is longer.
template <class Records, class NameOf>
std::string bounded_path(const Records& folders, std::string_view root, NameOf& name_of,
                         const FileAt& f) {
  if (full_length(folders, root, name_of, f) <= LARGEST_PATH_MAX)
    return full_path(folders, root, name_of, f);
  constexpr std::string_view CUT = "...";
  const size_t fixed = root.size() + 1 + CUT.size() + 1 + f.name.size();
  size_t room = LARGEST_PATH_MAX > fixed ? LARGEST_PATH_MAX - fixed : 0;
  std::vector<FolderId> tail;
  for (FolderId d = f.folder; d != 0; d = folders[d].parent) {
    size_t len = name_of(d).size() + 1;
    if (len > room) break;
    room -= len;
    tail.push_back(d);
  }
  std::string out(root);
  append_component(out, CUT);
  for (size_t i = tail.size(); i-- > 0;) append_component(out, name_of(tail[i]));
  append_component(out, f.name);
  return out;
}

}  // namespace largest_detail

// The n largest of `files` by size, equal sizes by full path: sorted
// first, so that paths are built for the n returned only, each bounded by
// LARGEST_PATH_MAX. `name_of(id)` gives a folder's name (never asked for
// the root, which is `root`).
template <class Records, class NameOf>
std::vector<SizedName> largest_paths(std::span<const FileAt> files, const Records& folders,
                                     std::string_view root, NameOf&& name_of, size_t n) {
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) {
    const FileAt &a = files[i], &b = files[j];
    if (a.size != b.size) return a.size > b.size;
    return largest_detail::compare_paths(folders, root, name_of, a, b) < 0;
  });
  std::vector<SizedName> out;
  out.reserve(std::min(n, order.size()));
  for (size_t k = 0; k < order.size() && k < n; k++) {
    const FileAt& f = files[order[k]];
    out.push_back(
        SizedName{.size = f.size, .name = largest_detail::bounded_path(folders, root, name_of, f)});
  }
  return out;
}

}  // namespace tallmap
