// Saved-scan layer: picks, the folders a user marked under a root, kept in
// the cache beside the root's saved scan as NUL-terminated paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/result.h"

namespace tallmap {

// The picks saved for `root`; none when nothing was saved.
Result<std::vector<std::string>> read_picks(const std::string& cache_dir, std::string_view root);
// Replaces the picks saved for `root`. A pick that is empty or holds a NUL
// could not be read back as itself: EINVAL, and nothing is written.
Result<void> write_picks(const std::string& cache_dir, std::string_view root,
                         std::span<const std::string> picks);
// Applies one change to the picks saved for `root` as they are on disk
// now, and saves the result: `rel` appended when `picked` and not there
// yet, else removed when not `picked`; every other pick keeps its place.
// So two browsers on one root, each changing one pick at a time, keep
// each other's picks. Returns the list saved. When the file cannot be
// read (or `rel` could not be saved), nothing is written.
Result<std::vector<std::string>> change_picks(const std::string& cache_dir, std::string_view root,
                                              const std::string& rel, bool picked);

// The picks file content and its parsing, without the file system.
std::vector<uint8_t> encode_picks(std::span<const std::string> picks);
std::vector<std::string> decode_picks(std::span<const uint8_t> bytes);

}  // namespace tallmap
