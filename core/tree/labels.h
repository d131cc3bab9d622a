// Tree layer: the folder label rules. What a well-known folder is, why it
// can go, and how safe deleting it is, decided from the folder's name, its
// canonical path and a few questions about the disk (is a marker file
// there, does the folder carry the cache tag). The rules only ask; the
// probe layer answers from the disk at that moment, and tests answer
// however they like, so the rules hold no system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The cache tag: a file of this name inside a folder whose first bytes are
// exactly the signature marks the folder a cache.
inline constexpr std::string_view CACHE_TAG_FILE = "CACHEDIR.TAG";
inline constexpr std::string_view CACHE_TAG_SIGNATURE =
    "Signature: 8a477f597d28d172789f06886806bc55";

// A folder a rule looks into for marker files.
struct MarkerPlace {
  FolderId folder = 0;      // a folder of the tree, unless `above_root`
  bool above_root = false;  // the folder holding the root path as it was passed
};

// The questions the rules ask of the disk. Each answer is the disk's at the
// moment it is asked; the rules keep none of them.
class LabelDisk {
 public:
  virtual ~LabelDisk() = default;
  // Whether one of `markers` (empty entries unused) counts as present in
  // `at`: anything the disk does not positively deny counts.
  virtual bool has_marker(const Tree& tree, MarkerPlace at,
                          std::span<const std::string_view> markers) = 0;
  // Whether folder `id` holds CACHE_TAG_FILE starting with the signature.
  virtual bool has_cache_tag(const Tree& tree, FolderId id) = 0;
  // The canonical home directory the "~" path rules stand for; nothing
  // when unset or unresolvable.
  virtual const std::optional<std::string>& home(const Tree& tree) = 0;
};

// The folder holding the root path as passed ("" for the working folder);
// nothing when the root path has no ordinary last component to drop.
std::optional<std::string> root_parent(const Tree& tree);

// The label of a living folder (`id` already checked with check_ref), the
// first rule that holds winning; nothing for a gone or unknown id. Name
// rules without a condition ask `disk` nothing; path rules compare the
// tree's canonical root joined with the names below it, so a root that
// could not be resolved gets name rules and the tag only.
std::optional<Label> label(const Tree& tree, FolderId id, LabelDisk& disk);

}  // namespace tallmap
