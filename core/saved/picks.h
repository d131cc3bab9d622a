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

// The picks file content and its parsing, without the file system.
std::vector<uint8_t> encode_picks(std::span<const std::string> picks);
std::vector<std::string> decode_picks(std::span<const uint8_t> bytes);

}  // namespace tallmap
