// Probe layer: what the tree does not keep, read from the disk now: the
// files of a folder, and the allocated size of one entry. Both block on
// the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// The non-folder entries of the folder as they are on disk now, in the
// order the kernel lists them, reached from the root's canonical path
// without following any link below it. A folder on another device is not
// entered: no files, no system call.
Result<std::vector<SizedName>> files(const Tree& tree, FolderId id);

// The allocated bytes of `path` itself (a link is not followed); nothing
// when it cannot be looked at, which for a path that used to exist means
// it is gone.
std::optional<uint64_t> entry_size(const std::string& path);

}  // namespace tallmap
