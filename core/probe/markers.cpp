// Marker files and cache tags looked up on disk, and the label rules
// answered with them.
#include "core/probe/markers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/probe/reach.h"
#include "core/sys/fd.h"
#include "core/sys/path.h"
#include "core/sys/text.h"
#include "core/tree/queries.h"

namespace tallmap {
namespace {

// Errors that say nothing is there to find.
bool denies_presence(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG || errnum == ELOOP;
}

constexpr int LOOK_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A descriptor to look into folder `id` with, reached from the root one
// name at a time without following links.
Result<Fd> open_to_look(const Tree& tree, FolderId id) {
  const std::string& canonical = tree.root().canonical;
  std::string base = canonical.empty() ? std::string(tree.name_bytes(0)) : canonical;
  if (base.find('\0') != base.npos) return Error::from_errno(EINVAL);
  Result<Fd> root = open_at(AT_FDCWD, base.c_str(), LOOK_FLAGS);
  if (!root || id == 0) return root;
  return open_from_root(tree, root->get(), id, LOOK_FLAGS);
}

// The folder holding the root, as passed ("" is the working folder).
Result<Fd> open_root_parent(const std::string& parent) {
  if (parent.find('\0') != parent.npos) return Error::from_errno(EINVAL);
  return open_at(AT_FDCWD, parent.empty() ? "." : parent.c_str(), LOOK_FLAGS);
}

}  // namespace

bool marker_present(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  return !denies_presence(errno);
}

bool marker_present(int dirfd, std::string_view name) {
  std::string name_z(name);
  struct stat st;
  if (fstatat(dirfd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return !denies_presence(errno);
}

bool has_cache_tag(int dirfd) {
  // No following links below the root, and no blocking on a FIFO or
  // device that happens to carry the tag's name.
  Result<Fd> fd = open_at(dirfd, std::string(CACHE_TAG_FILE).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return false;
  struct stat st;
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint8_t buf[CACHE_TAG_SIGNATURE.size()];
  Result<size_t> got = read_up_to(fd->get(), buf);
  return got && *got == sizeof buf &&
         std::string_view(reinterpret_cast<const char*>(buf), sizeof buf) == CACHE_TAG_SIGNATURE;
}

bool has_cache_tag(std::string_view dir) {
  std::string d(dir);
  if (d.find('\0') != d.npos) return false;
  Result<Fd> fd = open_at(AT_FDCWD, d.empty() ? "." : d.c_str(), LOOK_FLAGS);
  return fd && has_cache_tag(fd->get());
}

const LabelContext& label_context(const Tree& tree) {
  return tree.label_context([] {
    LabelContext ctx;
    if (const char* home = getenv("HOME")) {
      if (Result<std::string> canon = canonical_path(home)) ctx.home = std::move(*canon);
    }
    return ctx;
  });
}

bool DiskLabels::has_marker(const Tree& tree, MarkerPlace at,
                            std::span<const std::string_view> markers) {
  Result<Fd> dir = Error::from_errno(ENOENT);
  if (at.above_root) {
    std::optional<std::string> parent = root_parent(tree);
    if (!parent) return false;
    dir = open_root_parent(*parent);
  } else {
    dir = open_to_look(tree, at.folder);
  }
  // A folder that cannot be opened holds the markers unless the reason
  // denies there is anything there.
  if (!dir) return !denies_presence(dir.error().code);
  for (std::string_view m : markers) {
    if (!m.empty() && marker_present(dir->get(), m)) return true;
  }
  return false;
}

bool DiskLabels::has_cache_tag(const Tree& tree, FolderId id) {
  Result<Fd> dir = open_to_look(tree, id);
  return dir && tallmap::has_cache_tag(dir->get());
}

const std::optional<std::string>& DiskLabels::home(const Tree& tree) {
  return label_context(tree).home;
}

std::optional<Label> label(const Tree& tree, FolderId id) {
  DiskLabels disk;
  return label(tree, id, disk);
}

Result<std::optional<Label>> label(const Tree& tree, FolderRef ref) {
  if (Result<void> checked = check_ref(tree, ref); !checked) return checked.error();
  return label(tree, ref.id);
}

}  // namespace tallmap
