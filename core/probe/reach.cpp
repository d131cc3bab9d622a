/*
 * Opens a tree's folder from the root's descriptor by walking its names below the root, one per
 * level.
 */
#include "core/probe/reach.h"

#include <string_view>
#include <vector>

namespace tallmap {

Result<Fd> open_from_root(const Tree& tree, int root_fd, FolderId id, int flags) {
  std::vector<std::string_view> names = tree.names_below_root(id);
  return open_by_components(root_fd, names, flags);
}

}  // namespace tallmap
