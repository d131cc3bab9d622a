// The change baseline: each folder's total when the browser's first full
// scan finished, so every later tree can say how much a folder grew or
// shrank since. The totals are indexed by the ids of one tree; as the live
// scan hands over new trees (relisted, compacted, or scanned afresh) the
// baseline is carried to the new ids, by id while the tree keeps its
// identity and by parent and name where it does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/tree/tree.h"

namespace tallmap {

struct Baseline {
  std::vector<uint64_t> totals;                 // per FolderId of the reference tree
  std::chrono::system_clock::time_point taken;  // when the first full scan finished
};

// The totals of `tree`, 0 for GONE folders, taken at `at`.
Baseline take_baseline(const Tree& tree, std::chrono::system_clock::time_point at);

// Rewrites `b`, indexed by the ids of `old_tree`, for the ids of `new_tree`:
// with the same stamp, ids below both the old folder count and the list's
// length keep their entries; the list is sized to the new folder count;
// every other living folder takes the entry of the old folder with its
// name under its parent's match, or 0 without one.
void carry_baseline(Baseline& b, const Tree& old_tree, const Tree& new_tree);

// `total` minus the baseline entry of `id` (0 past the end of the list).
int64_t change_since(const Baseline& b, FolderId id, uint64_t total);

}  // namespace tallmap
