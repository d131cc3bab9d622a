// A folder's files listed from disk, and one entry's size.
#include "core/probe/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/probe/reach.h"
#include "core/sys/allocated.h"
#include "core/sys/dir.h"
#include "core/sys/path.h"
#include "core/tree/queries.h"

namespace tallmap {
namespace {

// Opens the root where the scan found it, then the folder from there.
Result<Fd> open_folder(const Tree& tree, FolderId id) {
  if (Result<void> known = root_known(tree.root()); !known) return known.error();
  Result<Fd> root = open_root(tree.root().canonical);
  if (!root || id == 0) return root;
  return open_from_root(tree, root->get(), id);
}

}  // namespace

Result<std::vector<SizedName>> files(const Tree& tree, FolderId id) {
  std::vector<SizedName> out;
  if (tree.folder(id).flags & OTHER_DEVICE) return out;
  Result<Fd> dir = open_folder(tree, id);
  if (!dir) return dir.error();
  // The stream reads the descriptor itself: it does not own it, and the
  // status calls do not depend on its read position.
  DirStream stream(dir->get());
  DirStream::Entry entry;
  struct stat st;
  while (stream.next(entry)) {
    if (is_dot_or_dotdot(entry.name_z)) continue;
    // name_z ends with the name's NUL, so its data is a C string.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    int r = stat_entry(dir->get(), entry.name_z.data(), st);
    if (r == ENOENT) continue;
    if (r != 0) return Error::from_errno(r);
    if (S_ISDIR(st.st_mode)) continue;
    out.push_back(SizedName{.size = allocated_bytes(st),
                            .name = std::string(entry.name_z.substr(0, entry.name_z.size() - 1))});
  }
  if (stream.error() != 0) return Error::from_errno(stream.error());
  return out;
}

std::optional<uint64_t> entry_size(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != path.npos || lstat(path.c_str(), &st) != 0) return std::nullopt;
  return allocated_bytes(st);
}

}  // namespace tallmap
