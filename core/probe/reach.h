// Probe layer: reaching a folder of a tree on disk. A tree knows its
// folders by names below the root; the disk may have changed since, so a
// folder is opened from the root one name at a time, never through a
// link and never by a path longer than the system resolves: a folder
// replaced by a link since the scan leads nowhere else, and a deep tree
// costs one open per level.
#pragma once

#include "core/sys/dir.h"
#include "core/sys/fd.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// Opens folder `id` of `tree` below `root_fd`, an open descriptor of the
// tree's root (for `id` 0 a new descriptor of it), by the names of
// `tree`, never following a link; every open uses `flags` (O_PATH is
// enough to look into a folder). A name that is no single entry name (a
// crafted saved scan's) fails with EINVAL.
Result<Fd> open_from_root(const Tree& tree, int root_fd, FolderId id, int flags = CHILD_OPEN_FLAGS);

}  // namespace tallmap
