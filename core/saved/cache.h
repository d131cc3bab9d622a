// Saved-scan layer: the per-user cache. Where it is, the scan key that
// names a folder's files in it, the atomic write every file goes through,
// and saving and opening saved scans, in the cache or as files of their
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/saved/scan_file.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// ---- Cache directory and scan key ------------------------------------------

// The directory from the environment, or "HOME is not set".
Result<std::string> cache_dir();
// The same choice from explicit values (null means unset).
Result<std::string> cache_dir_from(const char* tallmap_cache_dir, const char* xdg_cache_home,
                                   const char* home);

// What names a folder's files in the cache.
struct ScanKey {
  std::string canonical;  // realpath of the folder
  std::string key;        // "{fsid:032x}-{fnv1a:016x}"
};
// The key of `path`, resolved now.
Result<ScanKey> scan_key(std::string_view path);
// The key of a path already canonical (only its filesystem is asked).
Result<ScanKey> scan_key_of_canonical(std::string canonical);

uint64_t fnv1a64(std::string_view bytes);
std::string format_scan_key(uint64_t fsid, uint64_t hash);

// ---- Writing ------------------------------------------------------------------

// Writes `bytes` to "{target}.{pid}.tmp" (created exclusively, mode 0600)
// and renames it over `target`. On failure the temporary file is removed
// and `target` is untouched.
Result<void> write_atomic(const std::string& target, std::span<const uint8_t> bytes);

// Creates `dir` and its missing parents with mode 0700.
Result<void> make_dirs(const std::string& dir);

// ---- Saved scans in the cache ---------------------------------------------------

// Saves `tree` as the scan of its root in `cache_dir`, creating the
// directory. The key and the stored path come from the root captured with
// the tree; a root that could not be resolved then is an error.
Result<void> save_scan(const std::string& cache_dir, const Tree& tree, bool reclaimable_flag);

// The saved scan of `path` (its root shown as `path` is spelled), read
// into memory and checked (see read_scan). Nothing when no file is saved
// under `path`'s key, or when the file is not a valid scan of this version
// of this very path; an error when the key cannot be computed, the file
// cannot be opened, examined or read, or it shrank while it was read.
Result<std::optional<SavedScan>> open_scan(const std::string& cache_dir, std::string_view path);

// ---- Saved scans as files of their own ----------------------------------------

// Writes `tree` to `file` atomically, with the tree's canonical root as the
// stored path.
Result<void> write_scan_file(const Tree& tree, const std::string& file);
// The tree saved in `file`, its root named by the stored path. An
// InvalidData error "not a scan saved by this version of tallmap" when the
// bytes are refused or the file shrank while it was read. Never blocks on
// opening; anything but a regular file is refused (EISDIR, or EINVAL "not
// a regular file"); reads no more than the file's frame allows (see
// read_scan); ENOMEM when that much cannot be had.
Result<std::shared_ptr<Tree>> read_scan_file(const std::string& file);

}  // namespace tallmap
