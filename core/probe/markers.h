// Probe layer: the disk's answers to the label rules' questions, as it is
// at the moment of asking. Folders are reached from the root one name at a
// time, never through a link and never by a path longer than the system
// resolves, so a deep tree costs one open per level and nothing below the
// root leads elsewhere. Everything here blocks on the disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sys/result.h"
#include "core/tree/labels.h"
#include "core/tree/tree.h"

namespace tallmap {

// Whether a marker file counts as present: anything a status query that
// does not follow links fails to positively deny counts, dangling symlinks
// and permission errors included. "Not found", "not a folder", "name too
// long" and "too many links" deny: a path the system cannot even look up
// holds no marker, however deep the tree.
bool marker_present(const std::string& path);
// The same for the entry `name` of the folder open as `dirfd`.
bool marker_present(int dirfd, std::string_view name);

// Whether `dir`/CACHEDIR.TAG starts with the cache tag signature.
bool has_cache_tag(std::string_view dir);
// The same for the folder open as `dirfd` (O_PATH is enough).
bool has_cache_tag(int dirfd);

// The tree's label context: the canonical HOME, resolved once on first use
// and kept with the tree.
const LabelContext& label_context(const Tree& tree);

// LabelDisk answered from the disk now. Keeps nothing, so one instance may
// serve any number of threads.
class DiskLabels final : public LabelDisk {
 public:
  bool has_marker(const Tree& tree, MarkerPlace at,
                  std::span<const std::string_view> markers) override;
  bool has_cache_tag(const Tree& tree, FolderId id) override;
  const std::optional<std::string>& home(const Tree& tree) override;
};

// The label of a living folder as the disk shows it now.
std::optional<Label> label(const Tree& tree, FolderId id);
// Checks `ref` first; a bad reference comes back as the reference error.
Result<std::optional<Label>> label(const Tree& tree, FolderRef ref);

}  // namespace tallmap
