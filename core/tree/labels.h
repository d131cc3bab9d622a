// Tree layer: folder labels. What a well-known folder is, why it can go,
// and how safe deleting it is; computed on demand from a folder's name and
// a look at the disk at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

enum class Tier : uint8_t { System, Cache, Known };

// Texts point into the static rule table.
struct Label {
  Tier tier = Tier::Cache;  // how safe deleting the folder is
  std::string_view text;    // what the folder is, in a few words
  std::string_view why;     // why it can go, in a sentence
  bool operator==(const Label&) const = default;
};

// What else a name rule needs besides the folder's name.
enum class Cond : uint8_t {
  None,           // the name alone decides
  Beside,         // one of the markers exists in the parent folder
  Inside,         // one of the markers exists in the folder itself
  ParentLibrary,  // the parent folder is named "Library"
};

// A folder known by its name.
struct NameRule {
  std::string_view name;                    // the folder's exact name
  Cond cond;                                // what else must hold
  std::array<std::string_view, 2> markers;  // marker files; empty entries are unused
  std::string_view text;                    // the label's text
  std::string_view why;                     // the label's reason
};

// A folder known by its canonical path.
struct PathRule {
  std::string_view path;  // a leading "~" stands for the canonical home
  std::string_view text;  // the label's text
  std::string_view why;   // the label's reason
};

// The rule tables, in the order they are tried: the first match wins.
std::span<const NameRule> name_rules();
std::span<const PathRule> path_rules();

// The tree's context, resolved once on first use and kept with the tree.
const LabelContext& label_context(const Tree& tree);

// The label of a living folder (`id` already checked with check_ref).
// Path rules compare the tree's canonical root joined with the names below
// it, so a root that could not be resolved gets name rules only. Marker
// files and the cache tag are looked up in folders reached from the root
// one name at a time, never through a link and never by a path longer
// than the system resolves: one open per level of depth.
std::optional<Label> label(const Tree& tree, FolderId id);

// Checks `ref` first; a bad reference comes back as the reference error.
Result<std::optional<Label>> label(const Tree& tree, FolderRef ref);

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

}  // namespace tallmap
